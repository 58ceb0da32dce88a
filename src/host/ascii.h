// SPDX-License-Identifier: MIT
// ASCII case folding: the registry compares key and value names with it,
// and the file system's "*.zcf" search its suffixes. Only the letters A to Z
// fold; every other byte is itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zc {

inline char FoldUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Eight bytes at a time: every registry call folds the path it names.
// Per byte, on its low seven bits, adding 0x80 - 'a' sets the top bit from
// 'a' up and adding 0x80 - '{' from '{' up, with no carry into the next
// byte; a byte whose own top bit is set is no letter. A letter loses 0x20.
inline void FoldUpperInPlace(char* text, size_t size) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kTops = 0x80 * kOnes;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, text + i, 8);
        const uint64_t low = word & ~kTops;
        const uint64_t letters = (low + (0x80 - 'a') * kOnes) & ~(low + (0x80 - '{') * kOnes) & ~word & kTops;
        word ^= letters >> 2;
        std::memcpy(text + i, &word, 8);
    }
    for (; i < size; ++i) text[i] = FoldUpper(text[i]);
}

// Folded to upper case, as the registry sorts names ("A_B" after "AB").
inline std::string FoldUpper(std::string_view text) {
    std::string folded(text);
    FoldUpperInPlace(folded.data(), folded.size());
    return folded;
}

inline bool EqualFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldUpper(a[i]) != FoldUpper(b[i])) return false;
    return true;
}

}  // namespace zc
