// SPDX-License-Identifier: MIT
#include "catalogue/package_walk.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/status.h"
#include "package/package_reader.h"

namespace zc {

namespace {

// Reads the current member whole into a buffer of its size plus one, with a
// zero byte after the text. Opened and read as the package reader does, so
// that a member it would refuse is not parsed here either.
int32_t ReadMemberText(unzFile archive, const unz_file_info& info, MemberBuffer* text) {
    if (OpenCurrentMember(archive) != UNZ_OK) return StatusPackageReadError;
    const CurrentMember member(archive);
    if (info.uncompressed_size >= UINT32_MAX) return StatusOutOfMemory;  // size + 1 must fit 32 bits
    const auto size = static_cast<uint32_t>(info.uncompressed_size);
    MemberBuffer buffer(static_cast<unsigned char*>(std::malloc(size + 1u)));
    if (!buffer) return StatusOutOfMemory;
    if (!ReadCurrentMember(archive, buffer.get(), size)) return StatusPackageReadError;
    buffer[size] = '\0';
    *text = std::move(buffer);
    return StatusOk;
}

}  // namespace

bool IsDescriptionMember(const char* name) {
    return std::strstr(name, kDescriptionMarker) != nullptr || std::strstr(name, kDescriptionMarkerUpper) != nullptr;
}

bool FullPackagePath(const char* package_path, char full_path[kMaxPath]) {
    const uint32_t length = host().GetFullPathName(package_path, kMaxPath, full_path);
    return length != 0 && length < kMaxPath;
}

int32_t InstallPackage(const char* full_path, DescriptionSink& sink, int32_t overwrite,
                       PackageWalkListener* listener) {
    PackageWalkListener ignored;
    PackageWalkListener& seen = listener ? *listener : ignored;
    auto stop = [&](PackageStop where, int32_t status) {
        seen.Stopped(where);
        return status;
    };

    // Opened as the audit and the delivery open it, so that all three agree
    // on which packages pass the version test.
    const Archive archive = OpenPackage(full_path);
    if (!archive) return stop(PackageStop::Open, StatusPackageOpenFailed);
    if (const int32_t version = CheckPackageVersion(archive.get()); version != StatusOk)
        return stop(PackageStop::Version, version);
    if (unzGoToFirstFile(archive.get()) != UNZ_OK) return stop(PackageStop::FirstMember, StatusPackageReadError);

    int32_t status = StatusOk;
    for (;;) {
        unz_file_info info;
        // A name of 260 bytes or more is tested on the 260 bytes read of it.
        char name[kMaxPath + 1];
        if (unzGetCurrentFileInfo(archive.get(), &info, name, kMaxPath, nullptr, 0, nullptr, 0) != UNZ_OK)
            return stop(PackageStop::MemberRecord, StatusPackageReadError);
        name[info.size_filename < kMaxPath ? info.size_filename : kMaxPath] = '\0';

        const bool description = IsDescriptionMember(name);
        seen.Member(name, description);
        if (description) {
            MemberBuffer text;
            if (const int32_t read = ReadMemberText(archive.get(), info, &text); read != StatusOk) {
                return stop(read == StatusOutOfMemory ? PackageStop::DescriptionMemory : PackageStop::DescriptionRead,
                            read);
            }
            // A failing description does not stop the walk; the last one's
            // status is the result.
            DescriptionReport report;
            status = InstallDescription(full_path, reinterpret_cast<char*>(text.get()), sink, overwrite, &report);
            seen.Description(name, status, report);
        }

        const int next = unzGoToNextFile(archive.get());
        if (next == UNZ_END_OF_LIST_OF_FILE) return status;
        if (next != UNZ_OK) return stop(PackageStop::NextMember, StatusPackageReadError);
    }
}

}  // namespace zc
