// SPDX-License-Identifier: MIT
// Registry names: case folding and the splitting of key paths.
#pragma once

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

// Calls visit(part) for each component of a subkey path, split at
// backslashes. "." and ".." are plain names; an empty component (leading,
// trailing or doubled backslash), one longer than 255 characters or more
// than 512 of them make the path invalid. An empty path has no components.
// Returns 0 or a Windows error code.
template <typename Visit>
int32_t ForEachKeyPathPart(std::string_view path, Visit visit) {
    if (path.empty()) return 0;
    size_t parts = 0;
    for (size_t start = 0;;) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part.size() > kMaxKeyNameLength || ++parts > kMaxKeyDepth) return kErrorInvalidParameter;
        visit(part);
        if (end == path.size()) return 0;
        start = end + 1;
    }
}

inline int32_t SplitKeyPath(std::string_view path, std::vector<std::string_view>* components) {
    components->clear();
    return ForEachKeyPathPart(path, [components](std::string_view part) { components->push_back(part); });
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
    std::string full;    // the folded full path: the lookup key of the store
    size_t parts = 0;    // the subkey path's components
    size_t last_at = 0;  // where the last of them begins in full

    std::string_view last() const { return std::string_view(full).substr(last_at); }
    // The folded path of the key that holds the last component.
    std::string_view holder() const { return std::string_view(full).substr(0, last_at == 0 ? 0 : last_at - 1); }
};

// The folded full path of subkey below the key at parent_path: 0, or the
// error SplitKeyPath would give. The subkey is folded whole: a backslash
// folds to itself.
inline int32_t FoldKeyPath(std::string_view parent_path, std::string_view subkey, FoldedPath* out) {
    out->parts = out->last_at = 0;
    std::string& full = out->full;
    full.reserve(parent_path.size() + 1 + subkey.size());
    full.assign(parent_path);
    if (!parent_path.empty() && !subkey.empty()) full.push_back('\\');
    const size_t base = full.size();
    full.append(subkey);
    FoldUpperInPlace(full.data() + base, subkey.size());
    return ForEachKeyPathPart(subkey, [&](std::string_view part) {
        out->last_at = base + static_cast<size_t>(part.data() - subkey.data());
        ++out->parts;
    });
}

}  // namespace zc::posix
