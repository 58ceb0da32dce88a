// SPDX-License-Identifier: MIT
// Reading and writing the store directly in tests, through the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/names.h"
#include "host/host.h"

namespace zc::test {

// The two keys of the library's state, as strings to build paths with.
inline const std::string kSelectionPath = kSelectionKeyPath;
inline const std::string kCataloguePath = kCatalogueKeyPath;

struct RawValue {
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const RawValue&) const = default;
};

RawValue Dword(int32_t value);
// Text and one zero byte.
RawValue Sz(const std::string& text);
// A 64-byte string field: text then zero bytes.
RawValue Field64(const std::string& text);

bool KeyExists(HKey root, const std::string& path);
std::optional<RawValue> GetValue(HKey root, const std::string& path, const std::string& name);
// Creates the key when needed.
void PutValue(HKey root, const std::string& path, const std::string& name, const RawValue& value);
void CreateKey(HKey root, const std::string& path);
// Value names in enumeration (creation) order, subkey names in enumeration order.
std::vector<std::string> ValueNames(HKey root, const std::string& path);
std::vector<std::string> SubkeyNames(HKey root, const std::string& path);

// Makes a directory (and its parents); returns its path.
std::string MakeDirectory(const std::string& path);

// Changes the process's current directory for a scope.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::string& path);
    ~ScopedCurrentDirectory();

private:
    std::string previous_;
};

}  // namespace zc::test
