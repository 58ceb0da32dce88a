// SPDX-License-Identifier: MIT
#include "host/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace zc {
namespace {

// The word-at-a-time fold against the byte rule: every byte value, at
// every place of a word and of the bytes after the last whole word, among
// neighbours at and around the letters' edges.
TEST(AsciiFold, EveryByteFoldsAsTheByteRuleSaysWhereverItStands) {
    const std::string around = "`az{@AZ[\x80\xe1\xfa\xff";
    std::string text = around + "q";  // 13 bytes: a whole word, then five
    for (size_t at = 0; at < text.size(); ++at) {
        for (int byte = 0; byte < 256; ++byte) {
            std::string sample = text;
            sample[at] = static_cast<char>(byte);
            std::string expected = sample;
            for (char& c : expected) c = FoldUpper(c);
            ASSERT_EQ(FoldUpper(std::string_view(sample)), expected) << "byte " << byte << " at " << at;
        }
    }
}

}  // namespace
}  // namespace zc
