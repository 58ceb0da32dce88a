// SPDX-License-Identifier: MIT
// The shared library exposes exactly the public functions: nothing internal
// leaks out, and every name a client links against is there.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/exports.h"
#include "support/peer.h"

namespace {

const std::set<std::string> kListed(zc::test::kExportedFunctions.begin(), zc::test::kExportedFunctions.end());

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
    const std::string source = text.str();
    const std::regex declaration("ZC_CALL ([A-Za-z_][A-Za-z0-9_]*)\\(");
    std::set<std::string> declared;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), declaration); it != std::sregex_iterator(); ++it)
        declared.insert((*it)[1]);
    EXPECT_EQ(declared.size(), 20u);
    EXPECT_EQ(declared, kListed);
    EXPECT_EQ(kListed.size(), zc::test::kExportedFunctions.size()) << "a name listed twice";
}

}  // namespace
