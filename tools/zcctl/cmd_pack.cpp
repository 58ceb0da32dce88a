// SPDX-License-Identifier: MIT
// zcctl pack: writes a package with minizip's zip API, then checks it with
// the same rules as zcctl check before it takes OUTPUT's place.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include <zip.h>

#include "commands.h"
#include "errors.h"
#include "files.h"
#include "host/ascii.h"
#include "package_check.h"
#include "session.h"

namespace zcctl {

namespace fs = std::filesystem;

namespace {

// One archive member, held in memory in full until the zip is written.
struct Member {
    std::string name;
    std::string source;  // file it comes from; empty for Version.txt
    std::string bytes;
    time_t mtime = 0;
};

// An empty file gives an empty string. The time is only a best effort: if stat fails it becomes 0,
// which ZipWriter::Add later raises to the start of 1980.
std::string ReadWhole(const std::string& path, time_t* mtime) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("pack: cannot read " + path + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Failure("pack: cannot read " + path);
    struct stat st {};
    *mtime = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    return bytes;
}

// Closes a zip being written; without Finish the archive is left unfinished
// and the caller removes it.
class ZipWriter {
public:
    explicit ZipWriter(const std::string& path) : zip_(zipOpen(path.c_str(), APPEND_STATUS_CREATE)) {
        if (!zip_) throw Failure("pack: cannot create " + path);
    }
    // Reached with an open handle only when Finish was not called, for instance after Add threw.
    // The result is ignored because a destructor must not throw.
    ~ZipWriter() {
        if (zip_) zipClose(zip_, nullptr);
    }
    // A copy would hold the same handle, and both destructors would close it.
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void Add(const Member& m) {
        zip_fileinfo info{};
        struct tm t {};
        time_t when = m.mtime;
        localtime_r(&when, &t);
        // tm_year counts from 1900, so 80 is 1980. The list follows the field order of struct tm
        // and gives midnight on 1 January.
        if (t.tm_year < 80) t = tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};  // zip dates start in 1980
        // The month stays zero-based, as minizip expects, while the year is made a full one:
        // tm_year 124 becomes 2024.
        info.tmz_date = tm_zip{static_cast<uInt>(t.tm_sec), static_cast<uInt>(t.tm_min), static_cast<uInt>(t.tm_hour),
                               static_cast<uInt>(t.tm_mday), static_cast<uInt>(t.tm_mon), static_cast<uInt>(t.tm_year + 1900)};
        if (zipOpenNewFileInZip(zip_, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_BEST_COMPRESSION) != ZIP_OK)
            throw Failure("pack: cannot add member " + m.name);
        // An empty member skips the write and is still stored, with length 0. The cast loses
        // nothing because RunPack refuses files above 0xFFFFFFFF bytes.
        if (!m.bytes.empty() &&
            zipWriteInFileInZip(zip_, m.bytes.data(), static_cast<unsigned>(m.bytes.size())) != ZIP_OK)
            throw Failure("pack: cannot write member " + m.name);
        if (zipCloseFileInZip(zip_) != ZIP_OK) throw Failure("pack: cannot finish member " + m.name);
    }

    // The handle is given up before zipClose, which frees it even on failure; otherwise the
    // destructor would close it a second time when this throws.
    void Finish(const std::string& path) {
        zipFile zip = zip_;
        zip_ = nullptr;
        if (zipClose(zip, nullptr) != ZIP_OK) throw Failure("pack: cannot finish " + path);
    }

private:
    zipFile zip_;
};

}  // namespace

int RunPack(const Options& opts) {
    const std::string output = AbsolutePath(opts.output);
    std::vector<Member> members;
    // Being first in the list, the version member also takes part in the duplicate test, so an
    // input called version.txt is refused. The lambda below reaches it through front().
    members.push_back(Member{"Version.txt", "", "1.0", 0});
    auto add = [&](const std::string& file, bool description) {
        Member m;
        m.source = file;
        // The directory is dropped, so a/x.dat and b/x.dat clash as two members named x.dat.
        m.name = fs::path(file).filename().string();
        // The text may stand anywhere in the name, but only in these two spellings: "a.zuf.bak"
        // passes and "a.Zuf" does not.
        if (description && m.name.find(".zuf") == std::string::npos && m.name.find(".ZUF") == std::string::npos)
            throw Failure("pack: " + file + ": a description's name must contain .zuf or .ZUF, or the installer "
                          "does not read it",
                          kExitUsage);
        if (m.name.size() >= 256) throw Failure("pack: " + file + ": member names have at most 255 characters", kExitUsage);
        for (const Member& other : members)
            if (zc::EqualFolded(other.name, m.name))
                throw Failure("pack: two members named " + m.name + " (" + (other.source.empty() ? "the version member" : other.source) +
                                  " and " + file + "); names are compared without regard to case",
                              kExitUsage);
        m.bytes = ReadWhole(file, &m.mtime);
        if (m.bytes.size() > 0xFFFFFFFFull) throw Failure("pack: " + file + " is larger than a package member can be");
        // The version member takes the newest time of all inputs, so packing unchanged files again
        // does not bring in the current time.
        members.front().mtime = std::max(members.front().mtime, m.mtime);
        members.push_back(std::move(m));
    };
    for (const std::string& d : opts.descriptions) add(d, true);
    for (const std::string& d : opts.data) add(d, false);

    // Written beside OUTPUT and renamed over it, so that OUTPUT is never
    // seen half written.
    ReplacementFile temporary(output);
    {
        // The inner scope ends the writer before the check, which needs a finished archive to
        // read.
        ZipWriter zip(temporary.path());
        for (const Member& m : members) zip.Add(m);
        zip.Finish(temporary.path());
    }

    PackageCheck check = CheckPackage(temporary.path());
    if (!check.ok() && !opts.force) {
        // The check ran on the temporary file, so its path is replaced by the name the user gave
        // before anything is printed.
        check.path = output;
        PrintCheck(check, std::cerr);
        throw Failure("pack: " + output + " not written: the package would not pass zcctl check (--force writes it anyway)");
    }
    // Up to here OUTPUT is untouched. With --force a failing package is committed too; its report
    // then follows the summary, and the exit code is still kExitOk.
    temporary.Commit();

    // This counts the catalogue entries the check found in the package, which need not equal the
    // number of description files.
    size_t entries = check.entries.size();
    std::cout << "wrote " << output << ": " << opts.descriptions.size()
              << (opts.descriptions.size() == 1 ? " description, " : " descriptions, ") << opts.data.size()
              << (opts.data.size() == 1 ? " data file, " : " data files, ") << entries
              << (entries == 1 ? " entry" : " entries") << "\n";
    if (!check.ok()) {
        check.path = output;
        PrintCheck(check, std::cerr);
    }
    return kExitOk;
}

}  // namespace zcctl
