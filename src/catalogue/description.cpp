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
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    char* const head = SkipBlanks(line);
    char* head_end = head;
    while (IsKeyChar(*head_end) && *head_end != '=' && *head_end != ':') ++head_end;

    if (head_end == head) {
        if (*head == '=' || *head == ':') {
            out->kind = LineKind::Headless;
            out->error = LineError::Headless;
        }
        return;
    }

    if (*head == '{') {
        out->kind = LineKind::Section;
        char* const close = std::strchr(head, '}');
        if (!close) {
            out->error = LineError::MissingBrace;
            return;
        }
        if (static_cast<size_t>(close - head) + 1 >= kSectionNameSize) {
            out->error = LineError::NameTooLong;
            return;
        }
        close[1] = '\0';
        out->name = head;
        return;
    }

    out->kind = LineKind::Value;
    out->name = head;
    char* p = SkipBlanks(head_end);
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
        if (char* quote = std::strchr(p + 1, '"')) *quote = '\0';
    } else {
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
    if (*p == '\0') {
        next_ = p;
        return false;
    }
    *line = DescriptionLine{};
    line->number = number_;
    char* end = p;
    while (*end != '\0' && !IsLineEnd(*end)) ++end;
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
    if (value == 0 && std::strcmp(text, "0") != 0) return false;
    *out = value;
    return true;
}

int32_t WriteStringValue(HKey entry, const char* name, const char* text) {
    const size_t length = std::strlen(text);
    if (length >= UINT32_MAX) return 1;
    return host().RegSetValueEx(entry, name, kRegSz, reinterpret_cast<const uint8_t*>(text),
                                static_cast<uint32_t>(length + 1)) == kErrorSuccess
               ? 0
               : 1;
}

int32_t WriteNumberValue(HKey entry, const char* name, const char* text) {
    uint32_t number = 0;
    if (!ParseNumber(text, &number)) return 1;
    return WriteDword(entry, name, static_cast<int32_t>(number)) == kErrorSuccess ? 0 : 1;
}

int32_t InstallDescription(const char* package_path, char* text, HKey catalogue, int32_t overwrite) {
    int32_t result = StatusOk;
    RegKey current;
    char current_name[kSectionNameSize] = "";

    auto stop = [&] {
        CloseCatalogueEntry(current, current_name);
        return result;
    };
    // The entry being filled goes whole; entries completed before it stay.
    auto abandon = [&] {
        result = StatusDescriptionError;
        RemoveCatalogueEntry(current, current_name, catalogue);
        return stop();
    };

    DescriptionReader reader(text);
    DescriptionLine line;
    while (reader.Next(&line)) {
        switch (line.kind) {
            case LineKind::Ignored:
                break;

            case LineKind::Headless:
                return abandon();

            case LineKind::Section: {
                // The previous section is complete and stays, whatever follows.
                CloseCatalogueEntry(current, current_name);
                if (line.error != LineError::None) {
                    result = StatusDescriptionError;
                    return stop();
                }
                if (host().RegOpenKey(catalogue, line.name, current.out()) == kErrorSuccess) {
                    if (!overwrite) return stop();
                    char old_name[kSectionNameSize];
                    std::strcpy(old_name, line.name);
                    RemoveCatalogueEntry(current, old_name, catalogue);
                }
                if (host().RegCreateKeyEx(catalogue, line.name, 0, kKeyWrite, current.out()) !=
                    kErrorSuccess) {
                    result = StatusRegistryError;
                    return stop();
                }
                std::strcpy(current_name, line.name);
                break;
            }

            case LineKind::Value:
                if (!current) {
                    result = StatusDescriptionError;
                    return stop();
                }
                if (line.error != LineError::None) return abandon();
                if (std::strcmp(line.name, kMemberPathValue) == 0)
                    WriteStringValue(current.get(), kPackagePathValue, package_path);
                if ((line.quoted ? WriteStringValue(current.get(), line.name, line.value)
                                 : WriteNumberValue(current.get(), line.name, line.value)) != 0)
                    return abandon();
                break;
        }
    }
    return stop();
}

}  // namespace zc
