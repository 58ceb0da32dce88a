// SPDX-License-Identifier: MIT
#include "support/registry_util.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/registry.h"

namespace zc::test {

// Builds registry values as raw bytes and moves them in and out of the store through host(), so a
// test can compare the stored bytes themselves. Each store function opens or creates its key anew.
// Reads answer a failure with false, nullopt or a shorter list; writes throw.
RawValue Dword(int32_t value) {
    RawValue raw{kRegDword, std::vector<uint8_t>(4)};
    std::memcpy(raw.bytes.data(), &value, 4);
    return raw;
}

RawValue Sz(const std::string& text) {
    RawValue raw{kRegSz, std::vector<uint8_t>(text.begin(), text.end())};
    raw.bytes.push_back(0);
    return raw;
}

// Text over 64 bytes is cut, and text of exactly 64 leaves no zero at the end; "abc" gives three
// bytes and 61 zeros.
RawValue Field64(const std::string& text) {
    RawValue raw{kRegSz, std::vector<uint8_t>(64, 0)};
    std::memcpy(raw.bytes.data(), text.data(), std::min<size_t>(text.size(), 64));
    return raw;
}

bool KeyExists(HKey root, const std::string& path) {
    RegKey key;
    return host().RegOpenKeyEx(root, path.c_str(), 0, kKeyRead, key.out()) == kErrorSuccess;
}

std::optional<RawValue> GetValue(HKey root, const std::string& path, const std::string& name) {
    RegKey key;
    if (host().RegOpenKeyEx(root, path.c_str(), 0, kKeyRead, key.out()) != kErrorSuccess) return std::nullopt;
    RawValue raw;
    uint32_t size = 0;
    // Without a buffer the call reports only type and size, which sizes the buffer for the second
    // call.
    if (host().RegQueryValueEx(key.get(), name.c_str(), &raw.type, nullptr, &size) != kErrorSuccess)
        return std::nullopt;
    raw.bytes.resize(size);
    if (host().RegQueryValueEx(key.get(), name.c_str(), &raw.type, raw.bytes.data(), &size) != kErrorSuccess)
        return std::nullopt;
    raw.bytes.resize(size);
    return raw;
}

void CreateKey(HKey root, const std::string& path) {
    RegKey key;
    if (host().RegCreateKeyEx(root, path.c_str(), 0, kKeyAllAccess, key.out()) != kErrorSuccess)
        throw std::runtime_error("cannot create " + path);
}

void PutValue(HKey root, const std::string& path, const std::string& name, const RawValue& value) {
    RegKey key;
    // Creating also opens a key that already exists; when it fails, the || skips the write, which
    // would have no key.
    if (host().RegCreateKeyEx(root, path.c_str(), 0, kKeyAllAccess, key.out()) != kErrorSuccess ||
        host().RegSetValueEx(key.get(), name.c_str(), value.type, value.bytes.data(),
                             static_cast<uint32_t>(value.bytes.size())) != kErrorSuccess) {
        throw std::runtime_error("cannot write " + path + " " + name);
    }
}

std::vector<std::string> ValueNames(HKey root, const std::string& path) {
    std::vector<std::string> names;
    RegKey key;
    if (host().RegOpenKeyEx(root, path.c_str(), 0, kKeyRead, key.out()) != kErrorSuccess) return names;
    for (uint32_t index = 0;; ++index) {
        char name[16384];
        uint32_t length = sizeof(name);
        // Any failure ends the walk, not just the end of the list. The length goes in as the
        // buffer size and comes back as the name's, so each round sets it anew.
        if (host().RegEnumValue(key.get(), index, name, &length, nullptr, nullptr, nullptr) != kErrorSuccess)
            break;
        names.emplace_back(name, length);
    }
    return names;
}

std::vector<std::string> SubkeyNames(HKey root, const std::string& path) {
    std::vector<std::string> names;
    RegKey key;
    if (host().RegOpenKeyEx(root, path.c_str(), 0, kKeyRead, key.out()) != kErrorSuccess) return names;
    for (uint32_t index = 0;; ++index) {
        char name[256];
        // Room for a name of 255 characters and its zero.
        uint32_t length = sizeof(name);
        if (host().RegEnumKeyEx(key.get(), index, name, &length, nullptr) != kErrorSuccess) break;
        names.emplace_back(name, length);
    }
    return names;
}

std::string MakeDirectory(const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::string& path)
    : previous_(std::filesystem::current_path().string()) {
    // If this throws, the destructor never runs, so nothing is restored.
    std::filesystem::current_path(path);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
    // The error_code overload keeps a failed restore from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}

}  // namespace zc::test
