// SPDX-License-Identifier: MIT
#include "installation/maintenance.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "catalogue/catalogue_store.h"
#include "catalogue/description.h"
#include "core/library_state.h"
#include "core/registry.h"
#include "package/package_reader.h"
#include "selection/resolution.h"
#include "selection/selection_store.h"
#include "zurocontrol.h"

namespace zc {
namespace {

// Closes the archive's current member on every path.
class OpenMember {
public:
    explicit OpenMember(unzFile archive) : archive_(archive) {}
    ~OpenMember() { unzCloseCurrentFile(archive_); }
    OpenMember(const OpenMember&) = delete;
    OpenMember& operator=(const OpenMember&) = delete;

private:
    unzFile archive_;
};

class FindHandle {
public:
    FindHandle() = default;
    ~FindHandle() {
        if (find_) host().FindClose(find_);
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    HFind get() const { return find_; }
    HFind* out() { return &find_; }

private:
    HFind find_ = nullptr;
};

// Case-sensitive on purpose: "a.Zuf" is not a description member.
bool IsDescriptionMember(const char* name) {
    return std::strstr(name, ".zuf") != nullptr || std::strstr(name, ".ZUF") != nullptr;
}

// Reads the current member whole into a buffer of its size plus one, with a
// zero byte after the text. Opened and read as the package reader does, so
// that a member it would refuse is not parsed here either.
int32_t ReadMemberText(unzFile archive, const unz_file_info& info, MemberBuffer* text) {
    if (OpenCurrentMember(archive) != UNZ_OK) return StatusPackageReadError;
    OpenMember member(archive);
    if (info.uncompressed_size >= UINT32_MAX) return StatusOutOfMemory;  // size + 1 must fit 32 bits
    const auto size = static_cast<uint32_t>(info.uncompressed_size);
    MemberBuffer buffer(static_cast<unsigned char*>(std::malloc(size + 1u)));
    if (!buffer) return StatusOutOfMemory;
    if (!ReadCurrentMember(archive, buffer.get(), size)) return StatusPackageReadError;
    buffer[size] = '\0';
    *text = std::move(buffer);
    return StatusOk;
}

enum class LongName {
    PassOver,  // the entry is passed over and makes the walk status 102
    EndWalk,   // later entries are not visited
};

// Re-resolves the selection when it no longer designates a usable filter.
int32_t ReResolveIfInvalid() {
    int32_t valid = 0;
    if (ValidateSelection(&valid) == StatusOk && valid) return StatusOk;
    RegKey selection;
    if (OpenSelectionKey(selection) != StatusOk) return StatusRegistryError;
    UpdateResolvedFilter(selection.get());
    return StatusOk;
}

// The walk shared by the removing operations; the caller holds the registry
// mutex. should_remove(entry) decides on each opened entry.
template <typename ShouldRemove>
int32_t WalkCatalogue(LongName long_name, ShouldRemove should_remove) {
    int32_t status = StatusOk;
    {
        // The removals may be committed together. The re-resolution after
        // them writes the selection on its own, as its watchers expect.
        WriteGroup group(RootLocalMachine());
        RegKey catalogue;
        if (OpenCatalogueKey(catalogue, 1) != StatusOk) return StatusRegistryError;

        uint32_t index = 0;
        for (;;) {
            char name[kEntryNameSize];
            uint32_t length = kEntryNameSize;
            const int32_t enumerated = host().RegEnumKeyEx(catalogue.get(), index, name, &length, nullptr);
            if (enumerated == kErrorMoreData) {
                if (long_name == LongName::EndWalk) break;
                status = StatusKeyOpenFailed;
                ++index;
                continue;
            }
            if (enumerated != kErrorSuccess) break;

            RegKey entry;
            status = OpenCatalogueEntry(name, entry);
            if (status != StatusOk) {
                ++index;
                continue;
            }
            if (should_remove(entry.get())) {
                // A deleted entry's successor moves into its place.
                if (!RemoveCatalogueEntry(entry, name, catalogue.get())) ++index;
            } else {
                CloseCatalogueEntry(entry, nullptr);
                ++index;
            }
        }
    }

    if (ReResolveIfInvalid() != StatusOk) return StatusRegistryError;
    return status;
}

// Unusable: no REG_SZ "ZCFPath" or "FilePath" that fits 260 bytes, or the
// package no longer opens, passes its version test or holds the member.
bool IsUnusableEntry(HKey entry) {
    char package_path[kMaxPath];
    char member[kMaxPath];
    if (!ReadTerminatedString(entry, kPackagePathValue, package_path, sizeof(package_path))) return true;
    if (!ReadTerminatedString(entry, kMemberPathValue, member, sizeof(member))) return true;
    return CheckPackageMember(package_path, member) != StatusOk;
}

}  // namespace

int32_t InstallPackage(const char* full_path, HKey catalogue, int32_t overwrite) {
    // Opened as the audit and the delivery open it, so that all three agree
    // on which packages pass the version test.
    const Archive archive = OpenPackage(full_path);
    if (!archive) return StatusPackageOpenFailed;
    if (const int32_t version = CheckPackageVersion(archive.get()); version != StatusOk) return version;
    if (unzGoToFirstFile(archive.get()) != UNZ_OK) return StatusPackageReadError;

    int32_t status = StatusOk;
    for (;;) {
        unz_file_info info;
        // A name of 260 bytes or more is tested on the 260 bytes read of it.
        char name[kMaxPath + 1];
        if (unzGetCurrentFileInfo(archive.get(), &info, name, kMaxPath, nullptr, 0, nullptr, 0) != UNZ_OK)
            return StatusPackageReadError;
        name[info.size_filename < kMaxPath ? info.size_filename : kMaxPath] = '\0';

        if (IsDescriptionMember(name)) {
            MemberBuffer text;
            if (const int32_t read = ReadMemberText(archive.get(), info, &text); read != StatusOk)
                return read;
            // A failing description does not stop the walk; the last one's status is the result.
            status = InstallDescription(full_path, reinterpret_cast<char*>(text.get()), catalogue, overwrite);
        }

        const int next = unzGoToNextFile(archive.get());
        if (next == UNZ_END_OF_LIST_OF_FILE) return status;
        if (next != UNZ_OK) return StatusPackageReadError;
    }
}

int32_t InstallPackageFile(const char* package_path, const char* /*source_directory: accepted, unused*/,
                           int32_t overwrite) {
    char full_path[kMaxPath];
    const uint32_t length = host().GetFullPathName(package_path, kMaxPath, full_path);
    if (length == 0 || length >= kMaxPath) return StatusPackageReadError;

    int32_t status;
    {
        // One package's entries may be committed together.
        WriteGroup group(RootLocalMachine());
        RegKey catalogue;
        if (OpenCatalogueKey(catalogue, 1) != StatusOk) return StatusRegistryError;
        status = InstallPackage(full_path, catalogue.get(), overwrite);
    }
    // A new entry is considered by the next resolution, not here.
    EnsureSelectionDefaults();
    return status;
}

int32_t RemoveAllEntries() {
    return WalkCatalogue(LongName::PassOver, [](HKey) { return true; });
}

int32_t RemoveEntriesOfClass(int32_t filter_class) {
    return WalkCatalogue(LongName::EndWalk, [filter_class](HKey entry) {
        int32_t value = 0;
        return ReadLooseNumber(entry, kFilterClassValue, &value) && value == filter_class;
    });
}

void ScanForPackages() {
    char name[kMaxPath];
    FindHandle find;
    if (host().FindFirstFile("*.zcf", name, find.out()) != kErrorSuccess) return;
    do {
        // As InstallFilters would: the mutex for each package, nothing held
        // between them.
        RegistryMutexLock lock;
        InstallPackageFile(name, nullptr, 1);
    } while (host().FindNextFile(find.get(), name) == kErrorSuccess);
}

int32_t AuditCatalogue() {
    RegistryMutexLock lock;
    return WalkCatalogue(LongName::PassOver, IsUnusableEntry);
}

}  // namespace zc
