// SPDX-License-Identifier: MIT
#include "delivery/delivery.h"

#include "catalogue/catalogue_store.h"
#include "core/library_state.h"
#include "core/registry.h"
#include "core/status.h"
#include "package/package_reader.h"
#include "selection/selection_store.h"

namespace zc {

namespace {

constexpr int32_t kNoHandle = -1;
constexpr int32_t kAlwaysOne = 1;

// The recorded pair, read under the registry mutex so that it is never half
// of a setter's work.
int32_t ReadResolvedFilter(int32_t* handle, char key[kStringFieldSize]) {
    RegistryMutexLock lock;
    RegKey selection;
    if (OpenSelectionKey(selection) != StatusOk) return StatusRegistryError;
    if (!ReadDword(selection.get(), kFilterHandleValue, handle)) return StatusRegistryError;
    // Read and required even for a built-in filter.
    if (!ReadTerminatedString(selection.get(), kFilterKeyValue, key, kStringFieldSize)) return StatusRegistryError;
    return StatusOk;
}

int32_t ReadPackageLocation(const char* filter_key, char package[kPathValueSize], char member[kPathValueSize]) {
    // An empty key would name the catalogue key itself.
    if (filter_key[0] == '\0') return StatusRegistryError;
    char path[kMaxPath];
    if (!CatalogueEntryPath(filter_key, path)) return StatusRegistryError;

    RegKey entry;
    if (host().RegOpenKeyEx(RootLocalMachine(), path, 0, kKeyQueryValue, entry.out()) != kErrorSuccess)
        return StatusRegistryError;
    if (!ReadTerminatedString(entry.get(), kPackagePathValue, package, kPathValueSize) ||
        !ReadTerminatedString(entry.get(), kMemberPathValue, member, kPathValueSize)) {
        return StatusRegistryError;
    }
    return StatusOk;
}

// The call in the form that was registered; only the newer one is told the
// length.
int32_t Call(const LoadCallbackForm& callback, int32_t source, const unsigned char* data, uint32_t length,
             int32_t handle) {
    if (callback.with_length) return callback.with_length(source, data, length, handle, kAlwaysOne);
    return callback.plain(source, data, handle, kAlwaysOne);
}

}  // namespace

int32_t DeliverCurrentFilter(const LoadCallbackForm& callback) {
    if (!callback) return StatusLoadFailed;

    int32_t handle;
    char key[kStringFieldSize];
    if (const int32_t status = ReadResolvedFilter(&handle, key)) return status;

    // From here on no lock is held: the callback may call back into us.
    if (handle != kNoHandle) {
        return Call(callback, ZC_SOURCE_BUILTIN, nullptr, 0, handle) == 0 ? StatusOk : StatusLoadFailed;
    }

    char package[kPathValueSize];
    char member[kPathValueSize];
    if (const int32_t status = ReadPackageLocation(key, package, member)) return status;

    MemberBuffer data;
    uint32_t length = 0;
    if (const int32_t status = ExtractPackageMember(package, member, &data, &length)) return status;
    const int32_t accepted = Call(callback, ZC_SOURCE_INSTALLED, data.get(), length, 0);
    data.reset();
    return accepted == 0 ? StatusOk : StatusLoadFailed;
}

int32_t RequestCurrentFilter() { return DeliverCurrentFilter(LoadCallback()); }

}  // namespace zc
