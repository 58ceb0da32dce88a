// SPDX-License-Identifier: MIT
#include "catalogue/description.h"

#include <cstring>

#include "catalogue/catalogue_store.h"
#include "core/registry.h"
#include "zurocontrol.h"

namespace zc {
namespace {

// The C locale's classes, on unsigned bytes. CR and LF never reach a line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
// Visible ASCII only: the space, control bytes and everything from 0x7F up end a name, so a line
// that starts with such a byte has an empty head.
bool IsKeyChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
}
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

char* SkipBlanks(char* p) {
    while (IsBlank(*p)) ++p;
    return p;
}

// Classifies one zero-terminated line, writing terminators into it.
void ClassifyLine(char* line, DescriptionLine* out) {
    // The cut comes before quotes are looked at, so a "#" inside a quoted value also starts a
    // comment: x = "a#b" yields the value a.
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    char* const head = SkipBlanks(line);
    char* head_end = head;
    while (IsKeyChar(*head_end) && *head_end != '=' && *head_end != ':') ++head_end;

    // An empty head that is not "=" or ":" leaves the line Ignored, the kind the reader set before
    // the call.
    if (head_end == head) {
        if (*head == '=' || *head == ':') {
            out->kind = LineKind::Headless;
            out->error = LineError::Headless;
        }
        return;
    }

    // The name is searched for its "}" from head rather than taken up to head_end, so it may
    // contain blanks, "=" and ":".
    if (*head == '{') {
        out->kind = LineKind::Section;
        char* const close = std::strchr(head, '}');
        if (!close) {
            out->error = LineError::MissingBrace;
            return;
        }
        // The count includes both braces, and the zero must fit too. RegistrySink copies the name
        // into a buffer of kSectionNameSize without measuring it again, so this test is what
        // bounds that copy.
        if (static_cast<size_t>(close - head) + 1 >= kSectionNameSize) {
            out->error = LineError::NameTooLong;
            return;
        }
        // Text after the first "}" is dropped. When the brace ends the line, this rewrites the
        // zero already there.
        close[1] = '\0';
        out->name = head;
        return;
    }

    out->kind = LineKind::Value;
    out->name = head;
    char* p = SkipBlanks(head_end);
    // A ":" ends the name as "=" does but is not accepted in its place: a : 1 gives NoEquals, with
    // the name still set.
    if (*p != '=') {
        *head_end = '\0';
        out->error = LineError::NoEquals;
        return;
    }
    p = SkipBlanks(p + 1);
    // Terminating the name may overwrite the "=", which is behind us now.
    *head_end = '\0';
    if (*p == '"') {
        out->quoted = true;
        out->value = p + 1;
        // Without a closing quote the value runs to the end of the line; with one, the rest of the
        // line is dropped.
        if (char* quote = std::strchr(p + 1, '"')) *quote = '\0';
    } else {
        // Trailing blanks stay in the value. That matters for zero: x = 0 # off leaves "0" and a
        // blank, which ParseNumber refuses, while "5" and a blank is read as 5.
        out->value = p;
    }
}

}  // namespace

const char* LineErrorText(LineError error) {
    switch (error) {
        case LineError::None: return "";
        case LineError::Headless: return "'=' or ':' where a name should begin";
        case LineError::MissingBrace: return "section header without '}'";
        case LineError::NameTooLong: return "section name of 260 characters or more";
        case LineError::NoEquals: return "value name not followed by '='";
    }
    return "";
}

bool DescriptionReader::Next(DescriptionLine* line) {
    char* p = next_;
    // Line ends before the next line: CR LF counts once, like LF or CR alone.
    while (IsLineEnd(*p)) {
        if (*p == '\n' || p[1] != '\n') ++number_;
        ++p;
    }
    // next_ stays on the final zero, so further calls keep returning false.
    if (*p == '\0') {
        next_ = p;
        return false;
    }
    *line = DescriptionLine{};
    line->number = number_;
    char* end = p;
    while (*end != '\0' && !IsLineEnd(*end)) ++end;
    // For a last line without a line end, this leaves next_ on the final zero and nothing is
    // overwritten.
    next_ = end;
    if (*end != '\0') {
        // The end counts before it is overwritten; the rest of its run is
        // counted at the next call.
        if (*end == '\n' || end[1] != '\n') ++number_;
        next_ = end + 1;
        *end = '\0';
    }
    ClassifyLine(p, line);
    return true;
}

bool ParseNumber(const char* text, uint32_t* out) {
    const char* p = text;
    while (IsBlank(*p) || IsLineEnd(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t value = 0;  // unsigned arithmetic wraps: modulo 2^32 for free
    while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    if (negative) value = 0u - value;
    // Catches text without digits, but also "-0", "00" and "4294967296", which wraps to 0.
    // "4294967297" passes as 1 and "-1" as 4294967295. On refusal *out is untouched.
    if (value == 0 && std::strcmp(text, "0") != 0) return false;
    *out = value;
    return true;
}

bool RegistrySink::OpenEntry(const char* name) {
    entry_.Close();
    if (host().RegOpenKey(catalogue_, name, entry_.out()) != kErrorSuccess) return false;
    // Keeps the name in step with the open key, because RemoveEntry deletes by name below the
    // catalogue and not through the handle.
    std::strcpy(name_, name);
    return true;
}

bool RegistrySink::CreateEntry(const char* name) {
    entry_.Close();
    if (host().RegCreateKeyEx(catalogue_, name, 0, kKeyWrite, entry_.out()) != kErrorSuccess) return false;
    std::strcpy(name_, name);
    return true;
}

bool RegistrySink::HasEntry() const { return static_cast<bool>(entry_); }

void RegistrySink::RemoveEntry() { RemoveCatalogueEntry(entry_, name_, catalogue_); }

void RegistrySink::CloseEntry() { CloseCatalogueEntry(entry_, name_); }

bool RegistrySink::SetString(const char* name, const char* text) {
    const size_t length = std::strlen(text);
    // The size passed on includes the terminator and must fit 32 bits.
    if (length >= UINT32_MAX) return false;
    return host().RegSetValueEx(entry_.get(), name, kRegSz, reinterpret_cast<const uint8_t*>(text),
                                static_cast<uint32_t>(length + 1)) == kErrorSuccess;
}

bool RegistrySink::SetNumber(const char* name, uint32_t number) {
    return WriteDword(entry_.get(), name, static_cast<int32_t>(number)) == kErrorSuccess;
}

int32_t WriteStringValue(DescriptionSink& sink, const char* name, const char* text) {
    return sink.SetString(name, text) ? 0 : 1;
}

int32_t WriteNumberValue(DescriptionSink& sink, const char* name, const char* text) {
    uint32_t number = 0;
    if (!ParseNumber(text, &number)) return 1;
    return sink.SetNumber(name, number) ? 0 : 1;
}

int32_t InstallDescription(const char* package_path, char* text, DescriptionSink& sink, int32_t overwrite,
                           DescriptionReport* report) {
    DescriptionReport ignored;
    DescriptionReport& how = report ? *report : ignored;
    how = DescriptionReport{};
    int32_t result = StatusOk;
    DescriptionLine line;

    // Every exit passes through here, so no entry is left open. The status is StatusOk unless fail
    // or abandon has changed it.
    auto stop = [&](DescriptionEnd end) {
        sink.CloseEntry();
        how.end = end;
        if (end != DescriptionEnd::TextEnded) how.line = line.number;
        return result;
    };
    // Used only where no entry is open, so there is nothing to delete.
    auto fail = [&](int32_t status, DescriptionEnd end) {
        result = status;
        return stop(end);
    };
    // The entry being filled goes whole; entries completed before it stay.
    auto abandon = [&](DescriptionEnd end) {
        result = StatusDescriptionError;
        sink.RemoveEntry();
        return stop(end);
    };

    DescriptionReader reader(text);
    while (reader.Next(&line)) {
        sink.AtLine(line.number);
        how.error = line.error;
        switch (line.kind) {
            case LineKind::Ignored:
                break;

            case LineKind::Headless:
                // Before the first section there is no entry to remove, and only the error is
                // returned.
                return abandon(DescriptionEnd::LineError);

            case LineKind::Section:
                // The previous section is complete and stays, whatever follows.
                sink.CloseEntry();
                if (line.error != LineError::None) return fail(StatusDescriptionError, DescriptionEnd::LineError);
                // A section repeated in one description finds its own earlier entry here. With
                // overwrite zero the install ends with StatusOk and later sections are not read;
                // otherwise the old entry goes first, so none of its values survive in the new
                // one.
                if (sink.OpenEntry(line.name)) {
                    if (!overwrite) return stop(DescriptionEnd::ExistingEntry);
                    sink.RemoveEntry();
                }
                if (!sink.CreateEntry(line.name)) return fail(StatusRegistryError, DescriptionEnd::EntryRefused);
                break;

            case LineKind::Value:
                // Tested before the line's own error, so a malformed value line ahead of any
                // section ends as ValueBeforeSection.
                if (!sink.HasEntry()) return fail(StatusDescriptionError, DescriptionEnd::ValueBeforeSection);
                if (line.error != LineError::None) return abandon(DescriptionEnd::LineError);
                // The package path goes into the same entry ahead of the line's own value; if that
                // value is then refused, abandon removes both.
                if (std::strcmp(line.name, kMemberPathValue) == 0)
                    WriteStringValue(sink, kPackagePathValue, package_path);
                if (line.quoted) {
                    if (WriteStringValue(sink, line.name, line.value) != 0)
                        return abandon(DescriptionEnd::ValueRefused);
                } else if (WriteNumberValue(sink, line.name, line.value) != 0) {
                    // WriteNumberValue returns 1 for bad text and for a refusing sink alike, so
                    // the text is parsed again to tell them apart.
                    uint32_t number;
                    how.value = line.value;
                    return abandon(ParseNumber(line.value, &number) ? DescriptionEnd::ValueRefused
                                                                    : DescriptionEnd::NotANumber);
                }
                break;
        }
    }
    how.error = LineError::None;
    // A text without any section or value line also ends here, with StatusOk and nothing written.
    return stop(DescriptionEnd::TextEnded);
}

int32_t InstallDescription(const char* package_path, char* text, HKey catalogue, int32_t overwrite) {
    RegistrySink sink(catalogue);
    return InstallDescription(package_path, text, sink, overwrite);
}

}  // namespace zc
