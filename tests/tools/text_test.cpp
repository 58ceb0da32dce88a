// SPDX-License-Identifier: MIT
#include "text.h"

#include <gtest/gtest.h>

#include "errors.h"
#include "zurocontrol.h"

namespace zcctl {
namespace {

// Pins down the conversions between text, bytes and numbers. ParseHex and ParseInt32 take a whole
// string or give nullopt, with no partial result; DwordBytes and DwordOf go between an integer and
// its four stored bytes. Quoted and DescribeStatus make text for people, so their exact spelling
// is checked.
TEST(ParseHex, TakesPairsOfDigitsWithOptionalSeparators) {
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"00", Bytes{0}},
        {"deadBEEF", Bytes{0xde, 0xad, 0xbe, 0xef}},
        {"de ad,be:ef", Bytes{0xde, 0xad, 0xbe, 0xef}},
        {" 01  02 ", Bytes{1, 2}},
        {"0", std::nullopt},
        {"0 1", std::nullopt},  // a separator inside a byte
        {"0x01", std::nullopt},
        {"gg", std::nullopt},
        {"01-02", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseHex(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(ParseInt32, TakesWholeSigned32BitDecimals) {
    struct Case {
        const char* text;
        std::optional<int32_t> value;
    };
    // An empty {} stands for nullopt: one past either limit is refused, not wrapped or clamped.
    const Case cases[] = {
        {"0", 0},           {"48000", 48000},       {"-1", -1},
        {"+7", 7},          {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"2147483648", {}}, {"-2147483649", {}},    {"", {}},
        {"+", {}},          {"++1", {}},            {"+-1", {}},
        {"12abc", {}},      {" 1", {}},             {"1 ", {}},
        {"0x10", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseInt32(c.text), c.value) << '"' << c.text << '"';
}

TEST(Dword, IsFourLittleEndianBytes) {
    EXPECT_EQ(DwordBytes(-1), (Bytes{0xff, 0xff, 0xff, 0xff}));
    // 48000 is 0xBB80, so the low byte 0x80 comes first, then 0xbb and two zero bytes.
    EXPECT_EQ(DwordBytes(48000), (Bytes{0x80, 0xbb, 0x00, 0x00}));
    EXPECT_EQ(DwordOf(Bytes{0x80, 0xbb, 0, 0}), 48000);
    EXPECT_EQ(DwordOf(Bytes{1, 2, 3}), std::nullopt);
}

TEST(Quoted, EscapesWhatATerminalWouldInterpret) {
    EXPECT_EQ(Quoted("HD 600"), "\"HD 600\"");
    EXPECT_EQ(Quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(Quoted(std::string("\x1b[2J\x80", 5)), "\"\\x1b[2J\\x80\"");
}

TEST(DescribeStatus, NamesEveryStatusOfThePublicList) {
// The expected text is built from the list itself, so a status added there is checked with no edit
// here. #code and #name turn the entry's own tokens into text: 31 with StatusDescriptionError
// expects "StatusDescriptionError (31): " and then the sentence.
#define EXPECT_DESCRIBED(code, name, sentence) \
    EXPECT_EQ(DescribeStatus(code), std::string(#name " (" #code "): ") + sentence);
    ZC_STATUS_LIST(EXPECT_DESCRIBED)
#undef EXPECT_DESCRIBED
    EXPECT_EQ(DescribeStatus(77), "Status? (77): a status the library does not define");
}

}  // namespace
}  // namespace zcctl
