// SPDX-License-Identifier: MIT
// The catalogue read back as one comparable text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/registry_util.h"

namespace zc::test {

// A DWORD as its unsigned number, a REG_SZ as its text in quotes when it
// ends with its only zero byte, anything else as type and hex bytes.
inline std::string ShowValue(const RawValue& value) {
    const std::string bytes(value.bytes.begin(), value.bytes.end());
    if (value.type == kRegDword && bytes.size() == 4) {
        uint32_t number = 0;
        for (int i = 3; i >= 0; --i) number = number << 8 | static_cast<unsigned char>(bytes[i]);
        return std::to_string(number);
    }
    if (value.type == kRegSz && !bytes.empty() && bytes.find('\0') == bytes.size() - 1)
        return '"' + bytes.substr(0, bytes.size() - 1) + '"';
    static const char hex[] = "0123456789abcdef";
    std::string out = "type" + std::to_string(value.type) + ':';
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

inline void DumpTree(const std::string& root, const std::string& relative, std::string* out) {
    const std::string path = relative.empty() ? root : root + "\\" + relative;
    for (const std::string& name : SubkeyNames(RootLocalMachine(), path)) {
        const std::string child = relative.empty() ? name : relative + "\\" + name;
        *out += child;
        for (const std::string& value : ValueNames(RootLocalMachine(), root + "\\" + child)) {
            const std::optional<RawValue> raw = GetValue(RootLocalMachine(), root + "\\" + child, value);
            *out += ' ' + value + '=' + (raw ? ShowValue(*raw) : "<unreadable>");
        }
        *out += '\n';
        DumpTree(root, child, out);
    }
}

// One line per key below the catalogue key, in enumeration order, nested
// keys by their path: `{a} Number=12 Text="abc"`. "<no catalogue>" when the
// catalogue key does not exist.
inline std::string DumpCatalogue() {
    const std::string root = "Software\\Zuro\\ZuroControl\\1.0\\Filters";
    if (!KeyExists(RootLocalMachine(), root)) return "<no catalogue>";
    std::string out;
    DumpTree(root, "", &out);
    return out;
}

}  // namespace zc::test
