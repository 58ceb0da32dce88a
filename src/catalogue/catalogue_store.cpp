// SPDX-License-Identifier: MIT
#include "catalogue/catalogue_store.h"

#include <cstring>

#include "core/status.h"

namespace zc {

namespace {

// "Software\...\Filters" and a backslash, before the filter key.
constexpr size_t kEntryPathPrefix = sizeof(kCatalogueKeyPath);

}  // namespace

int32_t OpenCatalogueKey(RegKey& out, int32_t create) {
    out.Close();
    if (create) {
        if (host().RegCreateKeyEx(RootLocalMachine(), kCatalogueKeyPath, 0, kKeyAllAccess, out.out()) !=
            kErrorSuccess) {
            return StatusKeyCreateFailed;
        }
        return StatusOk;
    }
    if (host().RegOpenKeyEx(RootLocalMachine(), kCatalogueKeyPath, 0, kKeyRead, out.out()) != kErrorSuccess)
        return StatusKeyOpenFailed;
    return StatusOk;
}

bool CatalogueEntryPath(const char* filter_key, char path[kMaxPath]) {
    const size_t length = std::strlen(filter_key);
    if (kEntryPathPrefix + length + 1 > kMaxPath) return false;
    std::memcpy(path, kCatalogueKeyPath, kEntryPathPrefix - 1);
    path[kEntryPathPrefix - 1] = '\\';
    std::memcpy(path + kEntryPathPrefix, filter_key, length + 1);
    return true;
}

int32_t OpenCatalogueEntry(const char* filter_key, RegKey& out) {
    out.Close();
    char path[kMaxPath];
    if (!CatalogueEntryPath(filter_key, path)) return StatusKeyOpenFailed;
    if (host().RegOpenKeyEx(RootLocalMachine(), path, 0, kKeyRead, out.out()) != kErrorSuccess)
        return StatusKeyOpenFailed;
    return StatusOk;
}

void CloseCatalogueEntry(RegKey& slot, char* name) {
    slot.Close();
    if (name) name[0] = '\0';
}

bool RemoveCatalogueEntry(RegKey& slot, char* name, HKey catalogue) {
    // Only a caller that has opened the entry removes it.
    if (!slot) return false;
    slot.Close();
    const bool deleted = DeleteKeyTree(catalogue, name);
    name[0] = '\0';
    return deleted;
}

bool DeleteKeyTree(HKey parent, const char* name) {
    RegKey key;
    if (host().RegOpenKeyEx(parent, name, 0, kKeyEnumerateSubKeys, key.out()) == kErrorSuccess) {
        char child[kMaxPath];
        // Always index 0: each deletion brings the next child there. A child
        // that cannot be deleted would come back for ever, so stop at it.
        while (host().RegEnumKey(key.get(), 0, child, sizeof(child)) == kErrorSuccess) {
            if (!DeleteKeyTree(key.get(), child)) break;
        }
        key.Close();
    }
    return host().RegDeleteKey(parent, name) == kErrorSuccess;
}

}  // namespace zc
