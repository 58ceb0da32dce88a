// SPDX-License-Identifier: MIT
// Read access to the registry store through the host interface, for reg and
// for the views of the selection and the catalogue that the public API does
// not offer. Nothing here takes the library's locks or writes, except the
// reg writers, which are explicit about it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/names.h"
#include "core/registry.h"
#include "host/host.h"
#include "text.h"

namespace zcctl {

using zc::kCatalogueKeyPath;
using zc::kSelectionKeyPath;

struct RegValue {
    std::string name;
    uint32_t type = 0;
    Bytes data;
};

// "user" or "machine".
zc::HKey RootByName(const std::string& name);
const char* RootDisplayName(zc::HKey root);  // HKEY_CURRENT_USER, ...

// Host error code; key stays empty on failure. An empty path opens the root.
int32_t OpenKey(zc::HKey root, const std::string& path, uint32_t access, zc::RegKey& key);

// Subkeys in enumeration order, values in creation order. Throw Failure
// when the store fails half-way (context names the key).
std::vector<std::string> Subkeys(zc::HKey key, const std::string& context);
std::vector<RegValue> Values(zc::HKey key, const std::string& context);

std::optional<RegValue> FindValue(const std::vector<RegValue>& values, const std::string& name);

// A catalogue entry as the store holds it.
struct CatalogueEntry {
    std::string key;
    std::vector<RegValue> values;
};
struct Catalogue {
    bool exists = false;
    std::vector<CatalogueEntry> entries;
};
Catalogue ReadCatalogue();

// The selection's record of the designated filter, read as one pair under
// the registry mutex.
struct ResolvedRecord {
    bool readable = false;  // both values present with their expected types
    int32_t handle = -1;
    std::string key;
};
ResolvedRecord ReadResolvedRecord();

// The package and member a catalogue entry names (ZCFPath, FilePath, both
// REG_SZ); nullopt when the entry or either value is missing.
struct EntryFiles {
    std::string package;
    std::string member;
};
std::optional<EntryFiles> ReadEntryFiles(const std::string& filter_key);

// Holds the cross-process registry mutex for a scope, so that a pair of
// values is read between two writers. Never held across a library call.
class RegistryMutex {
public:
    RegistryMutex();
    ~RegistryMutex();
    RegistryMutex(const RegistryMutex&) = delete;
    RegistryMutex& operator=(const RegistryMutex&) = delete;

private:
    zc::HObject mutex_ = nullptr;
};

}  // namespace zcctl
