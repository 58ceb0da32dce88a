// SPDX-License-Identifier: MIT
// The package reader over arbitrary archive bytes: the version test, the
// presence test and the extraction of every member the archive names, on a
// real file. Besides crashes and sanitizer reports it checks that the three
// operations agree with each other and with what the archive records.
#include <unzip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "package/package_reader.h"
#include "zurocontrol.h"

namespace {

using zc::fuzz::OneOf;

// Member names tried per input: what the directory names, up to a bound, and
// three names of our own.
constexpr int kMaxNamesFromArchive = 12;
// The reader never finds a wanted name of this length.
constexpr size_t kLongNameLength = 256;
const std::string kLongName(kLongNameLength, 'a');

const std::string& PackagePath() {
    static const zc::fuzz::ScratchDirectory directory;
    static const std::string path = directory.path() + "/p.zcf";
    return path;
}

struct Listing {
    bool opened = false;
    int32_t version = -1;  // CheckPackageVersion on the archive the caller opened
    std::vector<std::string> names;
};

// The archive as InstallPackage walks it: opened as every reader opens
// packages, the version test, then every member from the first.
Listing ListArchive(const std::string& path) {
    Listing listing;
    const zc::Archive archive = zc::OpenPackage(path.c_str());
    if (!archive) return listing;
    listing.opened = true;
    listing.version = zc::CheckPackageVersion(archive.get());
    ZC_FUZZ_CHECK(OneOf(listing.version, {StatusOk, StatusPackageVersionMismatch, StatusPackageReadError,
                                          StatusOutOfMemory}));
    if (unzGoToFirstFile(archive.get()) != UNZ_OK) return listing;
    for (int i = 0; i < kMaxNamesFromArchive; ++i) {
        unz_file_info64 info;
        char name[kLongNameLength + 8];
        if (unzGetCurrentFileInfo64(archive.get(), &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        if (info.size_filename < sizeof(name)) listing.names.emplace_back(name, info.size_filename);
        if (unzGoToNextFile(archive.get()) != UNZ_OK) break;
    }
    return listing;
}

// The version test also takes an archive that plain minizip opened, which
// accepts more files; only its result range is fixed.
void VersionOfPlainArchive(const std::string& path) {
    const zc::Archive archive(unzOpen(path.c_str()));
    if (!archive) return;
    ZC_FUZZ_CHECK(OneOf(zc::CheckPackageVersion(archive.get()),
                        {StatusOk, StatusPackageVersionMismatch, StatusPackageReadError, StatusOutOfMemory}));
}

// The recorded uncompressed size of the first member of that name, found as
// the reader finds it; false when the archive does not have it.
bool RecordedSize(const std::string& path, const std::string& name, uint64_t* size) {
    const zc::Archive archive = zc::OpenPackage(path.c_str());
    if (!archive || unzLocateFile(archive.get(), name.c_str(), zc::kCaseInsensitive) != UNZ_OK) return false;
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(archive.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
    *size = info.uncompressed_size;
    return true;
}

struct Extraction {
    int32_t status;
    zc::MemberBuffer data;
    uint32_t length;
};

Extraction Extract(const std::string& path, const std::string& name) {
    Extraction e{-1, nullptr, 0};
    e.status = zc::ExtractPackageMember(path.c_str(), name.c_str(), &e.data, &e.length);
    return e;
}

// Reads every byte handed out, so that the sanitizer sees a buffer shorter
// than its length.
uint64_t Touch(const Extraction& e) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < e.length; ++i) sum = sum * 31 + e.data[i];
    return sum;
}

// The extraction reads its member's bytes itself; unzReadCurrentFile, as
// the version test and the installer read theirs, must agree on every
// archive: the same members read, the same bytes. Only after a passed
// version test, where a 32 is the member's own.
void CompareWithMinizip(const std::string& path, const std::string& name, const Extraction& e) {
    if (e.status != StatusOk && e.status != StatusPackageReadError) return;
    const zc::Archive archive = zc::OpenPackage(path.c_str());
    ZC_FUZZ_CHECK(archive != nullptr);
    bool read = false;
    if (unzLocateFile(archive.get(), name.c_str(), zc::kCaseInsensitive) == UNZ_OK &&
        zc::OpenCurrentMember(archive.get()) == UNZ_OK) {
        uint32_t size = 0;
        if (zc::GetCurrentMemberSize(archive.get(), &size)) {
            const zc::MemberBuffer bytes(static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size)));
            if (!bytes) return;  // no memory for a second copy: nothing to compare
            read = zc::ReadCurrentMember(archive.get(), bytes.get(), size);
            if (read && e.status == StatusOk) {
                ZC_FUZZ_CHECK(size == e.length);
                ZC_FUZZ_CHECK(std::memcmp(bytes.get(), e.data.get(), size) == 0);
            }
        }
        unzCloseCurrentFile(archive.get());
    }
    ZC_FUZZ_CHECK(read == (e.status == StatusOk));
}

// Statuses that come from opening the package or from its version test;
// they do not depend on the member asked for.
bool IsPackageLevel(int32_t status) {
    return status == StatusPackageOpenFailed || status == StatusPackageVersionMismatch;
}

void CheckMember(const std::string& path, const std::string& name, const Listing& listing,
                 int32_t* package_level, bool* compared_twice) {
    const int32_t check = zc::CheckPackageMember(path.c_str(), name.c_str());
    ZC_FUZZ_CHECK(OneOf(check, {StatusOk, StatusPackageOpenFailed, StatusPackageVersionMismatch,
                                StatusPackageReadError, StatusOutOfMemory}));
    Extraction e = Extract(path, name);
    ZC_FUZZ_CHECK(OneOf(e.status, {StatusOk, StatusPackageOpenFailed, StatusPackageVersionMismatch,
                                   StatusPackageReadError, StatusOutOfMemory}));

    // Both open the package and run the version test before anything else.
    if (IsPackageLevel(check) || check == StatusOutOfMemory) {
        ZC_FUZZ_CHECK(e.status == check);
    }
    // A package that fails to open or fails its version test does so for
    // every name.
    if (*package_level == -1) *package_level = IsPackageLevel(check) ? check : 0;
    ZC_FUZZ_CHECK((IsPackageLevel(check) ? check : 0) == *package_level);

    // A member that is not there cannot be extracted; one that is extracted
    // is there.
    if (check == StatusPackageReadError) ZC_FUZZ_CHECK(e.status == StatusPackageReadError);
    if (e.status == StatusOk) ZC_FUZZ_CHECK(check == StatusOk);
    if (name.size() >= kLongNameLength) {
        ZC_FUZZ_CHECK(check != StatusOk);
        ZC_FUZZ_CHECK(e.status != StatusOk);
    }

    // InstallPackage runs the version test on the archive it opened itself;
    // the audit and the delivery run it through these operations. They must
    // agree, or a package installed would be removed by the next audit, or
    // one the audit keeps could never be installed.
    ZC_FUZZ_CHECK(listing.opened == (check != StatusPackageOpenFailed));
    if (listing.opened && name == zc::kVersionMember) {
        if (listing.version == StatusOk) ZC_FUZZ_CHECK(check == StatusOk);
        else ZC_FUZZ_CHECK(check == listing.version);
    }

    if (listing.version == StatusOk) CompareWithMinizip(path, name, e);

    if (e.status != StatusOk) {
        ZC_FUZZ_CHECK(!e.data);
        return;
    }
    ZC_FUZZ_CHECK(e.data != nullptr);
    uint64_t recorded = 0;
    ZC_FUZZ_CHECK(RecordedSize(path, name, &recorded));
    ZC_FUZZ_CHECK(recorded == e.length);
    const uint64_t sum = Touch(e);
    // The package has not changed, so neither may the bytes read from it.
    if (!*compared_twice) {
        *compared_twice = true;
        const Extraction again = Extract(path, name);
        ZC_FUZZ_CHECK(again.status == StatusOk);
        ZC_FUZZ_CHECK(again.length == e.length);
        ZC_FUZZ_CHECK(Touch(again) == sum);
    }
}

}  // namespace

// The reader allocates what a member's record claims, up to 4 GiB, before it
// reads. Claims beyond a bound fail here as they would in a 32-bit process,
// which also puts the reader's out-of-memory paths under test; smaller ones
// are served (pages never written cost nothing).
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=512"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = PackagePath();
    zc::fuzz::WriteFileBytes(path, data, size);

    const Listing listing = ListArchive(path);
    VersionOfPlainArchive(path);
    std::vector<std::string> names = listing.names;
    names.push_back(zc::kVersionMember);
    names.push_back("absent.bin");
    names.push_back(kLongName);

    int32_t package_level = -1;
    bool compared_twice = false;
    for (const std::string& name : names) CheckMember(path, name, listing, &package_level, &compared_twice);
    return 0;
}
