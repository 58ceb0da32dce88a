// SPDX-License-Identifier: MIT
// The description installer's cases as one table: the installer tests hold
// InstallDescription to the status and catalogue given here, and the check
// tests hold zcctl check's run of the same installer over its model to
// agreement with the real store on every case.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zc::test {

// The package path every case is installed from.
inline constexpr char kDescriptionPackage[] = "C:\\Zuro\\p.zcf";

struct DescriptionCase {
    const char* label;
    std::string text;
    int32_t overwrite;
    int32_t status;
    std::string catalogue;  // as DumpCatalogue shows it afterwards, from an empty catalogue
};
const std::vector<DescriptionCase>& DescriptionCases();
inline void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.label; }

// A label as a test name: every byte but letters and digits becomes '_'.
std::string TestNameOf(const char* label);

// Names a hostile description would smuggle out of the catalogue key.
inline constexpr char kHostileNamesDescription[] =
    "{x\\..\\..\\..\\escaped}\n"
    "x';DROP/**/TABLE/**/keys;--=\"'); DELETE FROM values; --\"\n"
    "a\"b\\c/../d=7\n"
    "{..}\n"
    "..=\"..\\..\"\n"
    "{'OR'1'='1}\n"
    "%s%n=1\n";

}  // namespace zc::test
