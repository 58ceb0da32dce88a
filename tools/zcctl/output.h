// SPDX-License-Identifier: MIT
// Printing: JSON documents and aligned text tables.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <vector>

#include "store.h"

namespace zcctl {

using Json = nlohmann::ordered_json;

// One document on stdout, pretty unless compact, bytes that are not UTF-8
// replaced (the exact bytes are always also given in hex where it matters).
void PrintJson(const Json& document, bool compact = false);
std::string JsonLine(const Json& document);

// Columns padded to the widest cell; the last column is not padded.
class Table {
public:
    Table() = default;
    explicit Table(std::vector<std::string> header) : rows_{std::move(header)} {}
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void Print(std::ostream& out) const;

private:
    std::vector<std::vector<std::string>> rows_;
};

// "REG_DWORD", "REG_SZ", ..., or "type N".
std::string TypeName(uint32_t type);
// A value for people: a DWORD as its number, a string as quoted text, else hex.
std::string ShowValue(const RegValue& value);
// As ShowValue, but text without quotes when it needs none (a table cell).
std::string ShowCell(const RegValue& value);
// A value for JSON: a DWORD as a number, a REG_SZ as its text, else
// {"type": N, "hex": "..."}.
Json JsonValue(const RegValue& value);

}  // namespace zcctl
