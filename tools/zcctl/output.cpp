// SPDX-License-Identifier: MIT
#include "output.h"

#include <algorithm>
#include <iostream>

namespace zcctl {

// Renders JSON documents, tables and registry values. PrintJson and Table::Print write to a
// stream, while the other functions return text or JSON for the caller to place. The value
// functions test type and bytes first and fall back to hex, so a DWORD of the wrong length still
// shows what it holds.
std::string JsonLine(const Json& document) {
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void PrintJson(const Json& document, bool compact) {
    std::cout << document.dump(compact ? -1 : 2, ' ', false, Json::error_handler_t::replace) << "\n";
}

void Table::Print(std::ostream& out) const {
    std::vector<size_t> width;
    for (const auto& row : rows_) {
        if (width.size() < row.size()) width.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    for (const auto& row : rows_) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // With a column width of 4, the cell "ab" gets 4 - 2 + 2 = 4 blanks, so the next
            // column starts at offset 6. Empty cells at the end of a row leave blanks behind,
            // which the loop below trims.
            if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << "\n";
    }
}

std::string TypeName(uint32_t type) {
    switch (type) {
        case 0: return "REG_NONE";
        case 1: return "REG_SZ";
        case 2: return "REG_EXPAND_SZ";
        case 3: return "REG_BINARY";
        case 4: return "REG_DWORD";
        case 5: return "REG_DWORD_BIG_ENDIAN";
        case 6: return "REG_LINK";
        case 7: return "REG_MULTI_SZ";
        case 11: return "REG_QWORD";
    }
    return "type " + std::to_string(type);
}

namespace {
// A REG_SZ written as text and exactly one terminator, as the installer writes.
bool IsPlainText(const RegValue& value) {
    return value.type == zc::kRegSz && !value.data.empty() && value.data.back() == 0 &&
           std::find(value.data.begin(), value.data.end(), 0) == value.data.end() - 1;
}
}  // namespace

std::string ShowValue(const RegValue& value) {
    if (value.type == zc::kRegDword && value.data.size() == 4) return std::to_string(*DwordOf(value.data));
    if (IsPlainText(value)) return Quoted(TextOf(value.data));
    if (value.type == zc::kRegSz) {
        // A string field of the selection: text, then zero bytes to 64.
        std::string text = TextOf(value.data);
        // Anything but zeros after the text sends the value on to hex, so no stray bytes go
        // unseen.
        if (std::all_of(value.data.begin() + static_cast<long>(std::min(text.size(), value.data.size())),
                        value.data.end(), [](uint8_t b) { return b == 0; }))
            return Quoted(text) + " (" + std::to_string(value.data.size()) + " bytes)";
    }
    return value.data.empty() ? "(no bytes)" : "hex:" + HexLower(value.data);
}

std::string ShowCell(const RegValue& value) {
    if (IsPlainText(value)) {
        const std::string text = TextOf(value.data);
        // Empty text, blanks, quotes and bytes outside ASCII keep the quoted form. Bytes from 0x80
        // up fail one of the two comparisons whether char is signed or not.
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F && c != '"'; }))
            return text;
    }
    return ShowValue(value);
}

Json JsonValue(const RegValue& value) {
    if (value.type == zc::kRegDword && value.data.size() == 4) return *DwordOf(value.data);
    if (value.type == zc::kRegSz) return TextOf(value.data);
    // A DWORD that is not four bytes long also ends here, with its type beside the bytes.
    return Json{{"type", value.type}, {"hex", HexLower(value.data)}};
}

}  // namespace zcctl
