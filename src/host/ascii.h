// SPDX-License-Identifier: MIT
// ASCII case folding: the registry compares key and value names with it,
// and the file system's "*.zcf" search its suffixes. Only the letters A to Z
// fold; every other byte is itself.
#pragma once

#include <string>
#include <string_view>

namespace zc {

inline char FoldUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folded to upper case, as the registry sorts names ("A_B" after "AB").
inline std::string FoldUpper(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = FoldUpper(c);
    return folded;
}

inline bool EqualFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldUpper(a[i]) != FoldUpper(b[i])) return false;
    return true;
}

}  // namespace zc
