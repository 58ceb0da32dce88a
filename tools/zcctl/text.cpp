// SPDX-License-Identifier: MIT
#include "text.h"

#include <charconv>
#include <cstdio>

namespace zcctl {

// Two digits per byte, high half first: 0x3c gives 3 and 12, written "3c".
std::string HexLower(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    return out;
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Bytes> ParseHex(std::string_view text) {
    Bytes out;
    // The first digit of an unfinished byte, or -1 between bytes. "de ad" yields 0xde 0xad, while
    // "d ead" fails at the blank.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ':' || c == '\t') {
            if (high >= 0) return std::nullopt;  // a separator splits a byte
            continue;
        }
        int digit = HexDigit(c);
        if (digit < 0) return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            // For "de" this is 13 << 4 | 14, or 222.
            out.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    // An odd digit is left over, as in "abc". Empty text or separators alone reach the end and
    // give an empty result, not nullopt.
    if (high >= 0) return std::nullopt;
    return out;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
    // One sign at most; from_chars takes "-" but not "+".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this check "+-5" would lose its plus and be read as -5.
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Out-of-range numbers such as 2147483648 set the error; trailing text as in "12x" stops the
    // parse before the end.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int32_t> DwordOf(const Bytes& bytes) {
    if (bytes.size() != 4) return std::nullopt;
    // Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more does not
    // shift into an int's sign bit. FF FF FF FF becomes -1.
    uint32_t v = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    return static_cast<int32_t>(v);
}

// The inverse of DwordOf: -2 gives FE FF FF FF.
Bytes DwordBytes(int32_t value) {
    auto v = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::string TextOf(const Bytes& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        // Data without a zero byte is taken whole, so a missing terminator is no error; 41 42 00
        // 43 reads as "AB".
        if (b == 0) break;
        out.push_back(static_cast<char>(b));
    }
    return out;
}

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative; the unsigned copy keeps the
        // range test and the hex output right.
        auto c = static_cast<unsigned char>(ch);
        // Backslashes are escaped too, so that a literal \x0a in the text shows as \\x0a and
        // differs from an escaped newline byte.
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20 || c >= 0x7F) {
            // Room for a backslash, x, two digits and the terminator.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace zcctl
