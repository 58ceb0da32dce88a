// SPDX-License-Identifier: MIT
#include "support/catalogue_dump.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/names.h"
#include "host/ascii.h"

namespace zc::test {

namespace {

// Turns the catalogue, or any list of keys in the same form, into text that tests can compare.
// CollectTree walks the registry recursively and adds each key before its subkeys, so the list is
// in depth-first order; FormatKeys then prints one line per key through ShowValue.
// SortAsEnumerated gives lists built elsewhere the same order.
void CollectTree(const std::string& root, const std::string& relative, std::vector<DumpedKey>* keys) {
    const std::string path = relative.empty() ? root : root + "\\" + relative;
    for (const std::string& name : SubkeyNames(RootLocalMachine(), path)) {
        DumpedKey key{relative.empty() ? name : relative + "\\" + name, {}};
        const std::string full = root + "\\" + key.path;
        for (const std::string& value : ValueNames(RootLocalMachine(), full)) {
            const std::optional<RawValue> raw = GetValue(RootLocalMachine(), full, value);
            // A value that is listed but cannot be read keeps its place, marked by the type ~0u
            // that ShowValue recognises.
            key.values.emplace_back(value, raw ? *raw : RawValue{~0u, {}});
        }
        // Copied first, because the move below empties the key that holds it.
        const std::string child = key.path;
        keys->push_back(std::move(key));
        CollectTree(root, child, keys);
    }
}

// The path's components, folded as the registry compares them.
std::vector<std::string> FoldedComponents(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = path.find('\\', start)) != std::string::npos; start = end + 1)
        out.push_back(FoldUpper(path.substr(start, end - start)));
    out.push_back(FoldUpper(path.substr(start)));
    return out;
}

}  // namespace

std::string ShowValue(const RawValue& value) {
    if (value.type == ~0u) return "<unreadable>";
    const std::string bytes(value.bytes.begin(), value.bytes.end());
    if (value.type == kRegDword && bytes.size() == 4) {
        uint32_t number = 0;
        // The bytes are stored lowest first, so the loop starts at the highest: 0c 00 00 00 gives
        // 12.
        for (int i = 3; i >= 0; --i) number = number << 8 | static_cast<unsigned char>(bytes[i]);
        return std::to_string(number);
    }
    // The first zero byte must also be the last byte; text with an inner zero or none is shown as
    // hex, which keeps the difference visible.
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

std::string FormatKeys(const std::vector<DumpedKey>& keys) {
    std::string out;
    for (const DumpedKey& key : keys) {
        out += key.path;
        for (const auto& [name, value] : key.values) out += ' ' + name + '=' + ShowValue(value);
        out += '\n';
    }
    return out;
}

void SortAsEnumerated(std::vector<DumpedKey>* keys) {
    // Comparing whole components keeps a key next to its subkeys. As plain text {a}! would come
    // between {a} and {a}\b, because '!' sorts before the backslash.
    std::stable_sort(keys->begin(), keys->end(), [](const DumpedKey& a, const DumpedKey& b) {
        return FoldedComponents(a.path) < FoldedComponents(b.path);
    });
}

std::string DumpCatalogue() {
    if (!KeyExists(RootLocalMachine(), kCatalogueKeyPath)) return "<no catalogue>";
    std::vector<DumpedKey> keys;
    CollectTree(kCatalogueKeyPath, "", &keys);
    return FormatKeys(keys);
}

}  // namespace zc::test
