// SPDX-License-Identifier: MIT
#include "installation/maintenance.h"

#include "catalogue/catalogue_store.h"
#include "catalogue/description.h"
#include "catalogue/package_walk.h"
#include "core/library_state.h"
#include "core/registry.h"
#include "package/package_reader.h"
#include "selection/resolution.h"
#include "selection/selection_store.h"
#include "zurocontrol.h"

namespace zc {
namespace {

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
bool IsUnusableEntry(HKey entry, PackageMemberChecks& checks) {
    char package_path[kMaxPath];
    char member[kMaxPath];
    if (!ReadTerminatedString(entry, kPackagePathValue, package_path, sizeof(package_path))) return true;
    if (!ReadTerminatedString(entry, kMemberPathValue, member, sizeof(member))) return true;
    return checks.Check(package_path, member) != StatusOk;
}

}  // namespace

int32_t InstallPackageFile(const char* package_path, const char* /*source_directory: accepted, unused*/,
                           int32_t overwrite) {
    char full_path[kMaxPath];
    if (!FullPackagePath(package_path, full_path)) return StatusPackageReadError;

    int32_t status;
    {
        // One package's entries may be committed together.
        WriteGroup group(RootLocalMachine());
        RegKey catalogue;
        if (OpenCatalogueKey(catalogue, 1) != StatusOk) return StatusRegistryError;
        RegistrySink sink(catalogue.get());
        status = InstallPackage(full_path, sink, overwrite);
        catalogue.Close();
        // Entries reported written that the store lost at the commit.
        if (group.End() != kErrorSuccess && status == StatusOk) status = StatusRegistryError;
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
    if (host().FindFirstFile(kPackagePattern, name, find.out()) != kErrorSuccess) return;
    do {
        // As InstallFilters would: the mutex for each package, nothing held
        // between them.
        RegistryMutexLock lock;
        InstallPackageFile(name, nullptr, 1);
    } while (host().FindNextFile(find.get(), name) == kErrorSuccess);
}

int32_t AuditCatalogue() {
    RegistryMutexLock lock;
    // A package is opened once for all its entries, not once for each.
    PackageMemberChecks checks;
    return WalkCatalogue(LongName::PassOver, [&checks](HKey entry) { return IsUnusableEntry(entry, checks); });
}

}  // namespace zc
