// SPDX-License-Identifier: MIT
// The shared library exposes exactly the public functions: nothing internal
// leaks out, and every name a client links against is there.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "support/exports.h"
#include "support/peer.h"

namespace {

const std::set<std::string> kListed(zc::test::kExportedFunctions.begin(), zc::test::kExportedFunctions.end());

// The names declared as "ZC_CALL name(": the calling convention's macro
// stands before every function's name and before no other identifier that
// an opening parenthesis follows.
std::set<std::string> DeclaredFunctions(const std::string& source) {
    constexpr std::string_view kMarker = "ZC_CALL ";
    auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::set<std::string> declared;
    for (size_t at = source.find(kMarker); at != std::string::npos; at = source.find(kMarker, at + 1)) {
        const size_t start = at + kMarker.size();
        size_t end = start;
        while (end < source.size() && name_char(source[end])) ++end;
        if (end == start || std::isdigit(static_cast<unsigned char>(source[start])) || end == source.size() ||
            source[end] != '(')
            continue;
        declared.insert(source.substr(start, end - start));
    }
    return declared;
}

TEST(ExportList, SharedLibraryDefinesExactlyThePublicFunctions) {
    const zc::test::Peer::Result nm = zc::test::Peer::Run(ZC_NM_PATH, {"-D", "--defined-only", ZC_SHARED_LIBRARY_PATH});
    ASSERT_TRUE(nm.exit.exited && nm.exit.code == 0) << nm.out;
    std::set<std::string> functions;
    std::set<std::string> others;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) continue;
        (type == "T" ? functions : others).insert(name);
    }
    EXPECT_EQ(functions, kListed);
    // No data either: the C++ runtime's typeinfo and template statics are
    // what escapes hidden visibility.
    EXPECT_EQ(others, std::set<std::string>{});
}

// A function the header declares and the list lacks would be declared and
// never defined; the list's own rows cannot differ from the header's
// declarations in their parameters (the boundary would not compile).
TEST(ExportList, NamesEveryFunctionOfThePublicHeader) {
    std::ifstream header(ZC_PUBLIC_HEADER_PATH);
    ASSERT_TRUE(header) << ZC_PUBLIC_HEADER_PATH;
    std::stringstream text;
    text << header.rdbuf();
    const std::set<std::string> declared = DeclaredFunctions(text.str());
    EXPECT_EQ(declared.size(), 21u);
    EXPECT_EQ(declared, kListed);
    EXPECT_EQ(kListed.size(), zc::test::kExportedFunctions.size()) << "a name listed twice";
}

}  // namespace
