// SPDX-License-Identifier: MIT
// Filter descriptions: the text format and its installer.
//
// The reader and the number rule are shared by the installer and by
// `zcctl check`, so that a checker and the installer can never disagree on
// what a line means. A checker that wants the installer's whole verdict
// applies the same two rules the installer adds on top of the lines: a value
// line before the first section header is an error, and an unquoted value is
// an error when ParseNumber refuses it. The first line in error ends the
// description.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace zc {

// Section names, braces included, are held in a buffer of this size.
inline constexpr uint32_t kSectionNameSize = kMaxPath;

enum class LineKind : uint8_t {
    Ignored,   // empty, blank, comment, or starting with a byte of no class
    Headless,  // "=" or ":" where the line's head should begin
    Section,   // head begins with "{"
    Value,     // any other head
};

// Syntax errors a single line carries, whatever comes before it.
enum class LineError : uint8_t {
    None,
    Headless,         // every Headless line
    MissingBrace,     // Section: no "}" in the line
    NameTooLong,      // Section: name of kSectionNameSize characters or more
    NoEquals,         // Value: the name is not followed by "="
};

// "value name not followed by '='" and so on; "" for None.
const char* LineErrorText(LineError error);

struct DescriptionLine {
    uint32_t number = 0;  // 1-based, counting CR LF, LF and CR each as one line end
    LineKind kind = LineKind::Ignored;
    LineError error = LineError::None;
    // Section: the name from "{" to the first "}" inclusive. Value: the value
    // name. Zero-terminated inside the text; null when the line has none.
    const char* name = nullptr;
    // Value without error: the value text, zero-terminated inside the text.
    const char* value = nullptr;
    bool quoted = false;
};

// Cuts a description into lines and classifies each one. Works in place: it
// writes terminators into the text, which must stay alive and unchanged by
// anyone else while lines are read. The text ends at its first zero byte.
class DescriptionReader {
public:
    explicit DescriptionReader(char* text) : next_(text) {}

    // The next line that reaches the parser (empty lines never do); false
    // after the last one.
    bool Next(DescriptionLine* line);

private:
    char* next_;
    uint32_t number_ = 1;
};

// The number rule of unquoted values: optional leading whitespace, an
// optional sign, decimal digits up to the first other byte, modulo 2^32.
// A result of 0 is a number only when the text is exactly "0".
bool ParseNumber(const char* text, uint32_t* out);

// Writes the entries of one description below the catalogue key (opened
// with the create flag). 0, StatusDescriptionError (31) or
// StatusRegistryError (20). Changes the text.
int32_t InstallDescription(const char* package_path, char* text, HKey catalogue, int32_t overwrite);

// REG_SZ with its terminator. 0 when written, 1 when refused.
int32_t WriteStringValue(HKey entry, const char* name, const char* text);
// REG_DWORD by the number rule. 0 when written, 1 when the text is not a
// number (nothing written) or the registry refused.
int32_t WriteNumberValue(HKey entry, const char* name, const char* text);

}  // namespace zc
