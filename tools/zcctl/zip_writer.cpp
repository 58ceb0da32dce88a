// SPDX-License-Identifier: MIT
#include "zip_writer.h"

#include "errors.h"

namespace zcctl {

ZipWriter::ZipWriter(const std::string& path, std::string command)
    : zip_(zipOpen(path.c_str(), APPEND_STATUS_CREATE)), path_(path), command_(std::move(command)) {
    if (!zip_) throw Failure(command_ + ": cannot create " + path);
}

ZipWriter::~ZipWriter() {
    if (zip_) zipClose(zip_, nullptr);
}

void ZipWriter::Add(const ZipMember& m) {
    zip_fileinfo info{};
    struct tm t {};
    time_t when = m.mtime;
    localtime_r(&when, &t);
    if (t.tm_year < 80) t = tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};  // zip dates start in 1980
    info.tmz_date = tm_zip{static_cast<uInt>(t.tm_sec), static_cast<uInt>(t.tm_min), static_cast<uInt>(t.tm_hour),
                           static_cast<uInt>(t.tm_mday), static_cast<uInt>(t.tm_mon), static_cast<uInt>(t.tm_year + 1900)};
    if (zipOpenNewFileInZip(zip_, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_BEST_COMPRESSION) != ZIP_OK)
        throw Failure(command_ + ": cannot add member " + m.name);
    if (!m.bytes.empty() && zipWriteInFileInZip(zip_, m.bytes.data(), static_cast<unsigned>(m.bytes.size())) != ZIP_OK)
        throw Failure(command_ + ": cannot write member " + m.name);
    if (zipCloseFileInZip(zip_) != ZIP_OK) throw Failure(command_ + ": cannot finish member " + m.name);
}

void ZipWriter::Finish() {
    zipFile zip = zip_;
    zip_ = nullptr;
    if (zipClose(zip, nullptr) != ZIP_OK) throw Failure(command_ + ": cannot finish " + path_);
}

}  // namespace zcctl
