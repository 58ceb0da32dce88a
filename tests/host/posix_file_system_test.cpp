// SPDX-License-Identifier: MIT
// POSIX path forms of the full-path function: lexical, no symlinks asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/host_test_util.h"

namespace zc::test {
namespace {

namespace fs = std::filesystem;

struct PathCase {
    const char* name;
    const char* full;  // "@" stands for the current directory
};

// SetUp moves the process into a/b under the store directory, so relative names resolve against a
// known place. The working directory belongs to the whole process, so TearDown restores the saved
// one before other tests run.
class FullPath : public StoreTest, public ::testing::WithParamInterface<PathCase> {
protected:
    void SetUp() override {
        char buffer[kMaxPath];
        ASSERT_GT(host().GetCurrentDirectory(sizeof buffer, buffer), 0u);
        saved_ = buffer;
        cwd_ = (fs::path(store_.dir()) / "a" / "b").string();
        fs::create_directories(cwd_);
        ASSERT_EQ(host().SetCurrentDirectory(cwd_.c_str()), 0);
    }
    void TearDown() override { host().SetCurrentDirectory(saved_.c_str()); }
    std::string saved_;
    std::string cwd_;
};

TEST_P(FullPath, IsFormedLexically) {
    std::string expected = GetParam().full;
    // With cwd_ as /t/a/b, "@/pkg.zcf" becomes "/t/a/b/pkg.zcf", and "@" alone becomes cwd_ itself
    // because substr(1) is then empty.
    if (!expected.empty() && expected[0] == '@') expected = cwd_ + expected.substr(1);
    char buffer[kMaxPath];
    uint32_t length = host().GetFullPathName(GetParam().name, sizeof buffer, buffer);
    ASSERT_GT(length, 0u);
    // The string below takes length bytes from the buffer, so length must stay inside it.
    ASSERT_LT(length, sizeof buffer);
    EXPECT_EQ(std::string(buffer, length), expected);
}

// The fixture creates none of the named files, so no row relies on its file existing. A ".." at
// the root stays at the root, a trailing slash is kept, and a backslash is an ordinary character
// of a name.
INSTANTIATE_TEST_SUITE_P(Names, FullPath,
                         ::testing::Values(PathCase{"pkg.zcf", "@/pkg.zcf"},
                                           PathCase{"./pkg.zcf", "@/pkg.zcf"},
                                           PathCase{"Filters/pkg.zcf", "@/Filters/pkg.zcf"},
                                           PathCase{"Filters//./pkg.zcf", "@/Filters/pkg.zcf"},
                                           PathCase{"x/../pkg.zcf", "@/pkg.zcf"},
                                           PathCase{".", "@"},
                                           PathCase{"Filters/", "@/Filters/"},
                                           PathCase{"/abs/./x/../y.zcf", "/abs/y.zcf"},
                                           PathCase{"//abs//y", "/abs/y"},
                                           PathCase{"/..", "/"},
                                           PathCase{"/", "/"},
                                           PathCase{"/../../etc/./passwd", "/etc/passwd"},
                                           PathCase{"back\\slash.zcf", "@/back\\slash.zcf"}));

class FullPathLinks : public StoreTest {};

// link points at real/inner, so following it would turn link/.. into real and give real/pkg.zcf.
// Cancelling the two as text gives pkg.zcf directly in the store directory.
TEST_F(FullPathLinks, AreNotFollowed) {
    fs::path real = fs::path(store_.dir()) / "real";
    fs::create_directories(real / "inner");
    fs::path link = fs::path(store_.dir()) / "link";
    fs::create_directory_symlink(real / "inner", link);
    // The / operator joins without normalising, so the ".." reaches the function intact.
    std::string name = (link / ".." / "pkg.zcf").string();
    char buffer[kMaxPath];
    uint32_t length = host().GetFullPathName(name.c_str(), sizeof buffer, buffer);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(buffer, length), (fs::path(store_.dir()) / "pkg.zcf").string());
}

}  // namespace
}  // namespace zc::test
