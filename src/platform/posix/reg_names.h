// SPDX-License-Identifier: MIT
// Registry names: case folding and the splitting of key paths.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/ascii.h"
#include "host/host.h"

namespace zc::posix {

// Names compare without regard to ASCII case. They are folded to upper case,
// as the registry compares them, so that the sorted order of subkeys is the
// registry's own ("A_B" after "AB").
inline std::string Fold(std::string_view name) { return FoldUpper(name); }

// Splits a subkey path at backslashes. "." and ".." are plain names; an
// empty component (leading, trailing or doubled backslash) or one longer
// than 255 characters makes the path invalid. An empty path yields no
// components. Returns 0 or a Windows error code.
inline int32_t SplitKeyPath(std::string_view path, std::vector<std::string_view>* components) {
    components->clear();
    if (path.empty()) return 0;
    size_t start = 0;
    while (true) {
        size_t end = path.find('\\', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part.size() > kMaxKeyNameLength) return kErrorInvalidParameter;
        components->push_back(part);
        if (components->size() > kMaxKeyDepth) return kErrorInvalidParameter;
        if (end == std::string_view::npos) return 0;
        start = end + 1;
    }
}

// The folded full path of a child of the key at parent_path (the root's
// path is empty): the lookup key of the store.
inline std::string ChildPath(std::string_view parent_path, std::string_view folded_name) {
    std::string path;
    path.reserve(parent_path.size() + 1 + folded_name.size());
    path.append(parent_path);
    if (!parent_path.empty()) path.push_back('\\');
    path.append(folded_name);
    return path;
}

// A subkey path below a key, as the store looks it up.
struct FoldedPath {
    std::string full;  // the folded full path: the lookup key of the store
    size_t parts = 0;  // the subkey path's components
    size_t last = 0;   // the size of the last of them
};

// The folded full path of subkey below the key at parent_path, in one pass
// that refuses what SplitKeyPath refuses: 0 or a Windows error code.
inline int32_t FoldKeyPath(std::string_view parent_path, std::string_view subkey, FoldedPath* out) {
    out->parts = out->last = 0;
    std::string& full = out->full;
    full.resize(parent_path.size() + 1 + subkey.size());
    char* const begin = full.data();
    char* at = std::copy(parent_path.begin(), parent_path.end(), begin);
    for (size_t start = 0; !subkey.empty();) {
        size_t end = subkey.find('\\', start);
        if (end == std::string_view::npos) end = subkey.size();
        const size_t size = end - start;
        if (size == 0 || size > kMaxKeyNameLength || ++out->parts > kMaxKeyDepth) return kErrorInvalidParameter;
        if (at != begin) *at++ = '\\';
        at = std::transform(subkey.begin() + start, subkey.begin() + end, at, [](char c) { return FoldUpper(c); });
        out->last = size;
        if (end == subkey.size()) break;
        start = end + 1;
    }
    full.resize(static_cast<size_t>(at - begin));
    return 0;
}

}  // namespace zc::posix
