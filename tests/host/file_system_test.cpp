// SPDX-License-Identifier: MIT
// Current directory, the "*.zcf" search and the full-path conventions.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_test_util.h"

namespace zc::test {
namespace {

namespace fs = std::filesystem;

// Exercises the host's current directory, file search and full-path calls inside a scratch
// directory of the test's store. SetUp remembers the current directory and moves into the scratch
// one, the tests then work with relative names, and TearDown moves back. The directory is state of
// the whole process, so a test that changes it affects every relative name used after it.
class FileSystem : public StoreTest {
protected:
    void SetUp() override {
        char buffer[kMaxPath];
        uint32_t length = host().GetCurrentDirectory(sizeof buffer, buffer);
        ASSERT_GT(length, 0u);
        // A result below the buffer size is the length without the terminator; a larger one would
        // be the size needed, with nothing usable in the buffer.
        ASSERT_LT(length, sizeof buffer);
        saved_ = std::string(buffer, length);
        scratch_ = (fs::path(store_.dir()) / "scratch").string();
        fs::create_directories(scratch_);
        ASSERT_EQ(host().SetCurrentDirectory(scratch_.c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(host().SetCurrentDirectory(saved_.c_str()), 0); }

    // The name is relative, so the file lands in the scratch directory only once SetUp has moved
    // there.
    static void Touch(const std::string& name) { std::ofstream(name) << "x"; }

    // Gives the names in the order the host reports them, without sorting. A search that fails at
    // the start must leave a null handle and gives an empty list; one that started must end with
    // kErrorNoMoreFiles, and its handle is closed here.
    std::vector<std::string> Find(const char* pattern) {
        std::vector<std::string> names;
        char name[kMaxPath];
        HFind find = nullptr;
        int32_t rc = host().FindFirstFile(pattern, name, &find);
        if (rc != 0) {
            EXPECT_EQ(find, nullptr);
            return names;
        }
        names.emplace_back(name);
        while ((rc = host().FindNextFile(find, name)) == 0) names.emplace_back(name);
        EXPECT_EQ(rc, kErrorNoMoreFiles);
        EXPECT_EQ(host().FindClose(find), 0);
        return names;
    }

    std::string saved_;
    std::string scratch_;
};

TEST_F(FileSystem, CurrentDirectoryFollowsSetAndRelativeNames) {
    fs::create_directories(fs::path(scratch_) / "Filters");
    ASSERT_EQ(host().SetCurrentDirectory("Filters"), 0);
    char buffer[kMaxPath];
    uint32_t length = host().GetCurrentDirectory(sizeof buffer, buffer);
    ASSERT_GT(length, 0u);
    // Compares the directories themselves, as the same one may be spelled in two ways.
    EXPECT_TRUE(fs::equivalent(fs::path(std::string(buffer, length)), fs::path(scratch_) / "Filters"));
    ASSERT_EQ(host().SetCurrentDirectory("."), 0);
    EXPECT_EQ(host().GetCurrentDirectory(sizeof buffer, buffer), length);
    // A failed change must leave the current directory as it was.
    EXPECT_NE(host().SetCurrentDirectory("NoSuchDirectory"), 0);
    EXPECT_EQ(host().GetCurrentDirectory(sizeof buffer, buffer), length);
}

TEST_F(FileSystem, CurrentDirectoryReportsTheSizeNeededWhenItDoesNotFit) {
    char buffer[kMaxPath];
    uint32_t length = host().GetCurrentDirectory(sizeof buffer, buffer);
    ASSERT_GT(length, 0u);
    char small[8];
    std::memset(small, 'x', sizeof small);
    // The path ends in "scratch" after a separator, so it never fits in 8 bytes. For a path of 20
    // characters, sizes 8, 20 and 0 all return 21, the size with the terminator, while size 21
    // succeeds and returns 20.
    EXPECT_EQ(host().GetCurrentDirectory(sizeof small, small), length + 1);
    EXPECT_EQ(host().GetCurrentDirectory(length, buffer), length + 1);  // no room for the terminator
    EXPECT_EQ(host().GetCurrentDirectory(length + 1, buffer), length);
    EXPECT_EQ(host().GetCurrentDirectory(0, nullptr), length + 1);
}

TEST_F(FileSystem, SetCurrentDirectoryRefusesFiles) {
    // The file exists, so the refusal is about its kind and not about a missing name.
    Touch("plain.zcf");
    EXPECT_NE(host().SetCurrentDirectory("plain.zcf"), 0);
}

TEST_F(FileSystem, FindMatchesTheSuffixWithoutCaseSortedFilesAndDirectories) {
    // Only the first three match: "d.zcfx" goes on after the suffix, "e.zc" is short of it, and
    // "zcf" and "notzcf" have no dot before it.
    for (const char* name : {"b.zcf", "A.ZCF", "c.Zcf", "d.zcfx", "e.zc", "zcf", "x.txt", "notzcf"}) Touch(name);
    fs::create_directories(fs::path(scratch_) / "dir.zcf");
    EXPECT_EQ(Find("*.zcf"), (std::vector<std::string>{"A.ZCF", "b.zcf", "c.Zcf", "dir.zcf"}));
}

TEST_F(FileSystem, FindWithNothingToFind) {
    Touch("readme.txt");
    char name[kMaxPath];
    // Starts out non-null so that the check below proves the failed search cleared it.
    HFind find = reinterpret_cast<HFind>(uintptr_t{0x40});
    EXPECT_EQ(host().FindFirstFile("*.zcf", name, &find), kErrorFileNotFound);
    EXPECT_EQ(find, nullptr);
    EXPECT_EQ(host().FindClose(reinterpret_cast<HFind>(uintptr_t{0x40})), kErrorInvalidHandle);
}

TEST_F(FileSystem, FindAfterTheLastIsNoMoreFiles) {
    Touch("one.zcf");
    char name[kMaxPath];
    HFind find = nullptr;
    ASSERT_EQ(host().FindFirstFile("*.zcf", name, &find), 0);
    EXPECT_EQ(std::string(name), "one.zcf");
    EXPECT_EQ(host().FindNextFile(find, name), kErrorNoMoreFiles);
    // The end is reported again on a repeated call, and the handle stays valid until FindClose.
    EXPECT_EQ(host().FindNextFile(find, name), kErrorNoMoreFiles);
    EXPECT_EQ(host().FindClose(find), 0);
    EXPECT_EQ(host().FindNextFile(find, name), kErrorInvalidHandle);
}

TEST_F(FileSystem, FullPathOfARelativeNameIsUnderTheCurrentDirectory) {
    char cwd[kMaxPath];
    uint32_t cwd_length = host().GetCurrentDirectory(sizeof cwd, cwd);
    ASSERT_GT(cwd_length, 0u);
    char full[kMaxPath];
    uint32_t length = host().GetFullPathName("package.zcf", sizeof full, full);
    ASSERT_GT(length, cwd_length);
    ASSERT_LT(length, sizeof full);
    std::string text(full, length);
    EXPECT_EQ(text.substr(0, cwd_length), std::string(cwd, cwd_length));
    EXPECT_EQ(text.substr(text.size() - 11), "package.zcf");
    // One separator and the 11 characters of "package.zcf" are added: a directory of 20 characters
    // gives 32.
    EXPECT_EQ(length, cwd_length + 1 + 11);
    // The file need not exist, and nothing was made.
    EXPECT_FALSE(fs::exists(fs::path(scratch_) / "package.zcf"));
}

TEST_F(FileSystem, FullPathReportsTheSizeNeededOrFailure) {
    char full[kMaxPath];
    uint32_t length = host().GetFullPathName("package.zcf", sizeof full, full);
    ASSERT_GT(length, 0u);
    char small[4];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(host().GetFullPathName("package.zcf", sizeof small, small), length + 1);
    // A buffer of exactly the path's length has no room for the terminator, so the size needed
    // comes back instead.
    EXPECT_EQ(host().GetFullPathName("package.zcf", length, full), length + 1);
    EXPECT_EQ(host().GetFullPathName("package.zcf", length + 1, full), length);

    std::string too_long(300, 'p');
    // The 300 characters alone exceed the buffer, so the result is a size and not a written
    // length.
    EXPECT_GT(host().GetFullPathName(too_long.c_str(), sizeof full, full), kMaxPath);
    // Zero is the failure result, distinct from any size needed.
    EXPECT_EQ(host().GetFullPathName("", sizeof full, full), 0u);
}

}  // namespace
}  // namespace zc::test
