// SPDX-License-Identifier: MIT
// Filter descriptions: the text format and its installer.
//
// The installer writes through a sink: the registry below the catalogue key
// for InstallFilters, a model of the catalogue for `zcctl check`, so that
// the check runs the very code an install runs.
#pragma once

#include <cstdint>

#include "core/names.h"
#include "core/registry.h"
#include "host/host.h"

namespace zc {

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

// Where the installer writes: one entry open at a time (the installer's handle
// slot and its name buffer), the values of the open entry.
class DescriptionSink {
public:
    virtual ~DescriptionSink() = default;
    // Before each line that reaches the parser.
    virtual void AtLine(uint32_t /*number*/) {}
    // RegOpenKeyA of the section name below the catalogue: true, with the
    // entry open, exactly when it exists.
    virtual bool OpenEntry(const char* name) = 0;
    // RegCreateKeyExA: the entry, and every key above it, created when
    // absent and open; false when refused.
    virtual bool CreateEntry(const char* name) = 0;
    virtual bool HasEntry() const = 0;
    // RemoveCatalogueEntry: the open entry deleted whole and closed; nothing
    // without one.
    virtual void RemoveEntry() = 0;
    // CloseCatalogueEntry.
    virtual void CloseEntry() = 0;
    // RegSetValueExA on the open entry, REG_SZ with the terminator or
    // REG_DWORD; false when refused.
    virtual bool SetString(const char* name, const char* text) = 0;
    virtual bool SetNumber(const char* name, uint32_t number) = 0;
};

// The registry sink: entries below an open catalogue key.
class RegistrySink final : public DescriptionSink {
public:
    explicit RegistrySink(HKey catalogue) : catalogue_(catalogue) {}

    bool OpenEntry(const char* name) override;
    bool CreateEntry(const char* name) override;
    bool HasEntry() const override;
    void RemoveEntry() override;
    void CloseEntry() override;
    bool SetString(const char* name, const char* text) override;
    bool SetNumber(const char* name, uint32_t number) override;

private:
    HKey catalogue_;
    RegKey entry_;
    char name_[kSectionNameSize] = "";
};

// How a description ended, beyond its status, for a reader that tells a
// package author what is wrong.
enum class DescriptionEnd : uint8_t {
    TextEnded,            // 0: every line processed
    ExistingEntry,        // 0: a section names an existing entry, overwrite 0
    LineError,            // 31: the line's own syntax error (report.error)
    ValueBeforeSection,   // 31
    NotANumber,           // 31: report.value is the unquoted text
    ValueRefused,         // 31: the sink refused a value
    EntryRefused,         // 20: the sink refused to create the entry
};

struct DescriptionReport {
    DescriptionEnd end = DescriptionEnd::TextEnded;
    uint32_t line = 0;  // the line that ended it; 0 for TextEnded
    LineError error = LineError::None;
    const char* value = nullptr;  // inside the text
};

// Writes the entries of one description through the sink. 0,
// StatusDescriptionError (31) or StatusRegistryError (20). Changes the text.
int32_t InstallDescription(const char* package_path, char* text, DescriptionSink& sink, int32_t overwrite,
                           DescriptionReport* report = nullptr);
// The same below the catalogue key (opened with the create flag).
int32_t InstallDescription(const char* package_path, char* text, HKey catalogue, int32_t overwrite);

// REG_SZ with its terminator. 0 when written, 1 when refused.
int32_t WriteStringValue(DescriptionSink& sink, const char* name, const char* text);
// REG_DWORD by the number rule. 0 when written, 1 when the text is not a
// number (nothing written) or the sink refused.
int32_t WriteNumberValue(DescriptionSink& sink, const char* name, const char* text);

}  // namespace zc
