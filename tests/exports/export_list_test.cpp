// SPDX-License-Identifier: MIT
// The shared library exposes exactly the public functions: nothing internal
// leaks out, and every name a client links against is there.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "support/exports.h"

namespace {


TEST(ExportList, SharedLibraryDefinesExactlyThePublicFunctions) {
    const std::string command = std::string("nm -D --defined-only '") + ZC_SHARED_LIBRARY_PATH + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> functions;
    std::set<std::string> others;
    char line[4096];
    while (fgets(line, sizeof(line), pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) continue;
        (type == "T" ? functions : others).insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(functions, std::set<std::string>(zc::test::kExportedFunctions.begin(), zc::test::kExportedFunctions.end()));
    // No data either: the C++ runtime's typeinfo and template statics are
    // what escapes hidden visibility.
    EXPECT_EQ(others, std::set<std::string>{});
}

}  // namespace
