// SPDX-License-Identifier: MIT
// Small conversions shared by the commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zcctl {

using Bytes = std::vector<uint8_t>;

std::string HexLower(const uint8_t* data, size_t size);
inline std::string HexLower(const Bytes& bytes) { return HexLower(bytes.data(), bytes.size()); }

// Pairs of hex digits, either case, optionally separated by blanks, commas
// or colons ("de ad be ef", "DEADBEEF"). nullopt on anything else.
std::optional<Bytes> ParseHex(std::string_view text);

// A decimal signed 32-bit number, whole text, optional sign. nullopt when it
// is not one or does not fit.
std::optional<int32_t> ParseInt32(std::string_view text);

// Little-endian signed 32-bit number of exactly 4 bytes.
std::optional<int32_t> DwordOf(const Bytes& bytes);
Bytes DwordBytes(int32_t value);

// What a string value reads as: the bytes before the first zero byte.
std::string TextOf(const Bytes& bytes);

// Text with control bytes and non-ASCII escaped, in double quotes, for
// showing registry text and file names on a terminal.
std::string Quoted(std::string_view text);

}  // namespace zcctl
