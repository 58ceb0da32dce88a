// SPDX-License-Identifier: MIT
#include "store.h"

#include "errors.h"
#include "host/ascii.h"

namespace zcctl {

namespace {
// Longest value name the registry allows, plus its terminator.
constexpr uint32_t kNameBufferSize = zc::kMaxValueNameLength + 1;
}  // namespace

// Only the exact, case-sensitive "machine" selects the machine root; any other name falls through
// to the user root without an error.
zc::HKey RootByName(const std::string& name) {
    if (name == "machine") return zc::RootLocalMachine();
    return zc::RootCurrentUser();
}

const char* RootDisplayName(zc::HKey root) {
    return root == zc::RootLocalMachine() ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

int32_t OpenKey(zc::HKey root, const std::string& path, uint32_t access, zc::RegKey& key) {
    // Closed first so that a reused key object gives up its earlier handle before out() receives a
    // new one.
    key.Close();
    return zc::host().RegOpenKeyEx(root, path.c_str(), 0, access, key.out());
}

std::vector<std::string> Subkeys(zc::HKey key, const std::string& context) {
    std::vector<std::string> names;
    std::string name(kNameBufferSize, '\0');
    for (uint32_t index = 0;; ++index) {
        // The length goes in as the buffer's capacity and comes back as the name's length, so it
        // is reset for each call.
        uint32_t length = kNameBufferSize;
        int32_t rc = zc::host().RegEnumKeyEx(key, index, name.data(), &length, nullptr);
        if (rc == zc::kErrorNoMoreItems) break;
        if (rc != zc::kErrorSuccess)
            throw Failure(context + ": listing subkey " + std::to_string(index) + ": " + DescribeHostError(rc));
        // The buffer is reused and may still hold the tail of a longer earlier name; the returned
        // length cuts it off.
        names.emplace_back(name.data(), length);
    }
    return names;
}

std::vector<RegValue> Values(zc::HKey key, const std::string& context) {
    std::vector<RegValue> values;
    std::string name(kNameBufferSize, '\0');
    for (uint32_t index = 0;; ++index) {
        RegValue value;
        // Starts as "more data" only to enter the loop below, which repeats while the second call
        // finds that the value has outgrown its buffer.
        int32_t rc = zc::kErrorMoreData;
        uint32_t length = 0;
        // The size first, then the bytes; a writer in between only means
        // one more round.
        for (int attempt = 0; attempt < 8 && rc == zc::kErrorMoreData; ++attempt) {
            length = kNameBufferSize;
            uint32_t size = 0;
            rc = zc::host().RegEnumValue(key, index, name.data(), &length, &value.type, nullptr, &size);
            // Leaves the retry loop for the end of the list as well as for real errors; the checks
            // after the loop tell them apart.
            if (rc != zc::kErrorSuccess) break;
            value.data.assign(size, 0);
            length = kNameBufferSize;
            rc = zc::host().RegEnumValue(key, index, name.data(), &length, &value.type,
                                         size ? value.data.data() : nullptr, &size);
            // The value may have shrunk between the calls: if 12 bytes were announced and 8
            // delivered, the 4 zero bytes of padding are dropped here.
            if (rc == zc::kErrorSuccess) value.data.resize(size);
        }
        if (rc == zc::kErrorNoMoreItems) break;
        // A value that still does not fit after eight rounds arrives here with "more data" and is
        // thrown like any other error.
        if (rc != zc::kErrorSuccess)
            throw Failure(context + ": listing value " + std::to_string(index) + ": " + DescribeHostError(rc));
        value.name.assign(name.data(), length);
        values.push_back(std::move(value));
    }
    return values;
}

// The name is compared with case folded and the first match wins. The result is a copy, so it
// stays valid after the list is gone.
std::optional<RegValue> FindValue(const std::vector<RegValue>& values, const std::string& name) {
    for (const RegValue& v : values)
        if (zc::EqualFolded(v.name, name)) return v;
    return std::nullopt;
}

Catalogue ReadCatalogue() {
    Catalogue catalogue;
    zc::RegKey key;
    // No catalogue key is an empty catalogue; a store that cannot be read is
    // not.
    const int32_t opened = OpenKey(zc::RootLocalMachine(), kCatalogueKeyPath, zc::kKeyRead, key);
    if (opened == zc::kErrorFileNotFound || opened == zc::kErrorPathNotFound) return catalogue;
    if (opened != zc::kErrorSuccess) throw Failure("reading the catalogue: " + DescribeHostError(opened));
    catalogue.exists = true;
    for (std::string& name : Subkeys(key.get(), "reading the catalogue")) {
        CatalogueEntry entry;
        entry.key = std::move(name);
        zc::RegKey entry_key;
        int32_t rc = zc::host().RegOpenKeyEx(key.get(), entry.key.c_str(), 0, zc::kKeyRead, entry_key.out());
        // An entry removed since the listing is simply no longer there.
        if (rc != zc::kErrorSuccess) continue;
        entry.values = Values(entry_key.get(), "reading catalogue entry " + Quoted(entry.key));
        catalogue.entries.push_back(std::move(entry));
    }
    return catalogue;
}

RegistryMutex::RegistryMutex() {
    if (zc::host().CreateMutex(zc::kRegistryMutexName, &mutex_) != zc::kErrorSuccess || !mutex_) {
        mutex_ = nullptr;
        // Throwing here keeps the destructor from running, so a mutex that was never obtained is
        // neither released nor closed.
        throw Failure("the registry mutex \"ZCRegMutex\" could not be opened");
    }
    // Waits without a time limit, so the constructor blocks for as long as another holder keeps
    // the mutex.
    zc::host().WaitForSingleObject(mutex_, zc::kInfinite);
}

RegistryMutex::~RegistryMutex() {
    // Ownership is given up while the handle is still open; closing comes second.
    zc::host().ReleaseMutex(mutex_);
    zc::host().CloseHandle(mutex_);
}

namespace {
// Asks for the size first, then the bytes. A missing value and a failed read both give nullopt,
// and unlike Values() there is no retry if the value grows between the two calls.
std::optional<RegValue> QueryValue(zc::HKey key, const char* name) {
    RegValue value;
    value.name = name;
    uint32_t size = 0;
    if (zc::host().RegQueryValueEx(key, name, &value.type, nullptr, &size) != zc::kErrorSuccess) return std::nullopt;
    value.data.assign(size, 0);
    if (zc::host().RegQueryValueEx(key, name, &value.type, size ? value.data.data() : nullptr, &size) !=
        zc::kErrorSuccess)
        return std::nullopt;
    value.data.resize(size);
    return value;
}
}  // namespace

ResolvedRecord ReadResolvedRecord() {
    ResolvedRecord record;
    std::optional<RegValue> handle, key;
    {
        // Both values are read under one lock, since otherwise a handle from one writer could be
        // paired with the key of the next. The block ends before decoding, closing the selection
        // key first and then releasing the mutex; the early return does the same.
        RegistryMutex lock;
        zc::RegKey selection;
        if (OpenKey(zc::RootCurrentUser(), kSelectionKeyPath, zc::kKeyRead, selection) != zc::kErrorSuccess)
            return record;
        handle = QueryValue(selection.get(), "FilterHandle");
        key = QueryValue(selection.get(), "FilterKey");
    }
    // The library reads a string field into 64 bytes; a longer value is unreadable to it.
    if (!handle || !key || handle->type != zc::kRegDword || key->type != zc::kRegSz || key->data.size() > 64)
        return record;
    // The type alone does not guarantee the size: a REG_DWORD whose data is not exactly 4 bytes
    // leaves the record unreadable.
    std::optional<int32_t> number = DwordOf(handle->data);
    if (!number) return record;
    record.readable = true;
    record.handle = *number;
    // At most 63 characters are kept, leaving room for a terminator in 64 bytes: 64 bytes without
    // a zero lose the last one, while 63 characters plus a zero pass unchanged.
    record.key = TextOf(key->data).substr(0, 63);
    return record;
}

std::optional<EntryFiles> ReadEntryFiles(const std::string& filter_key) {
    // An empty key would leave the path below ending in a bare backslash, naming no entry.
    if (filter_key.empty()) return std::nullopt;
    zc::RegKey entry;
    if (OpenKey(zc::RootLocalMachine(), std::string(kCatalogueKeyPath) + "\\" + filter_key, zc::kKeyQueryValue,
                entry) != zc::kErrorSuccess)
        return std::nullopt;
    std::optional<RegValue> package = QueryValue(entry.get(), "ZCFPath");
    std::optional<RegValue> member = QueryValue(entry.get(), "FilePath");
    // Both strings are needed; one without the other, or one of another type, counts as no files
    // at all.
    if (!package || !member || package->type != zc::kRegSz || member->type != zc::kRegSz) return std::nullopt;
    return EntryFiles{TextOf(package->data), TextOf(member->data)};
}

}  // namespace zcctl
