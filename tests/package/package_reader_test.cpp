// SPDX-License-Identifier: MIT
// The package reader on well-formed packages: the version test, member
// lookup, extraction, and packages that change between calls.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "package_fixture.h"

namespace zc::test {
namespace {

using namespace std::string_literals;

// Every byte value, so that nothing on the way treats the data as text.
std::string BinaryBytes(size_t size) {
    // A fixed seed gives the same bytes in each run, so a failure repeats exactly. The size is the
    // caller's, and 0 gives an empty string.
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
        // Unsigned arithmetic wraps at 2^32 by definition, so the sequence is the same on each
        // platform. With signed integers the overflow would be undefined.
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods: the lowest bit merely alternates. Bytes with little pattern also give the
        // deflated members real work.
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// ---- Version content --------------------------------------------------------

struct VersionCase {
    const char* label;
    // A std::string, not a C string, because some texts hold zero bytes that must reach the
    // archive.
    std::string text;
    // The status that the version test and both path operations have to give, since
    // ExpectVersionStatus compares all three with it.
    int32_t expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VersionCase. Without it a failure would show the parameter as a dump of its raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.label; }

class VersionContentTest : public PackageTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionContentTest, DecidesTheVersionTest) {
    const VersionCase& c = GetParam();
    // The text has to be judged alike whether it is copied out or inflated. The second pass writes
    // its package over the first one's path.
    for (const Method method : {Method::Stored, Method::Deflated}) {
        SCOPED_TRACE(method == Method::Stored ? "stored" : "deflated");
        const std::string package =
            PackageBuilder().Add("Version.txt", c.text, method).Add("d.bin", "data").Write(Path("p.zcf"));
        const Extraction e = ExpectVersionStatus(package, "d.bin", c.expected);
        // Ties the buffer to the status in both directions: a success has to hand one over, and a
        // version mismatch must leave it null.
        EXPECT_EQ(e.data != nullptr, c.expected == StatusOk);
    }
}

// The cases show that the text counts up to its first zero byte and must then be exactly "1.0":
// "1.0\0abc" passes, while a leading zero leaves nothing to compare. The s suffix keeps bytes
// after a zero, which a plain literal would lose on conversion. Two literals are split on purpose:
// "\01" would read as one octal escape, and "\xBF1" as one longer hex escape. Labels become test
// names, so they need to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, VersionContentTest,
    ::testing::Values(VersionCase{"exact", "1.0", StatusOk},
                      VersionCase{"zero_then_letters", "1.0\0abc"s, StatusOk},
                      VersionCase{"zero_only_after", "1.0\0"s, StatusOk},
                      VersionCase{"line_feed", "1.0\n", StatusPackageVersionMismatch},
                      VersionCase{"crlf", "1.0\r\n", StatusPackageVersionMismatch},
                      VersionCase{"trailing_blank", "1.0 ", StatusPackageVersionMismatch},
                      VersionCase{"leading_blank", " 1.0", StatusPackageVersionMismatch},
                      VersionCase{"byte_order_mark", "\xEF\xBB\xBF" "1.0", StatusPackageVersionMismatch},
                      VersionCase{"one_point_zero_zero", "1.00", StatusPackageVersionMismatch},
                      VersionCase{"comma", "1,0", StatusPackageVersionMismatch},
                      VersionCase{"prefix_only", "1.", StatusPackageVersionMismatch},
                      VersionCase{"other_version", "2.0", StatusPackageVersionMismatch},
                      VersionCase{"empty", "", StatusPackageVersionMismatch},
                      VersionCase{"zero_first", "\0" "1.0"s, StatusPackageVersionMismatch}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.label); });

// ---- Which member is the version member -------------------------------------

struct VersionMemberCase {
    const char* label;
    // In archive order, which matters when two names match.
    std::vector<PackageMember> members;
    int32_t expected;
};

void PrintTo(const VersionMemberCase& c, std::ostream* os) { *os << c.label; }

class VersionMemberTest : public PackageTest, public ::testing::WithParamInterface<VersionMemberCase> {};

TEST_P(VersionMemberTest, FindsTheFirstRootMemberNamedVersionTxt) {
    // No data member is added, so the status depends on the version member alone. That is why this
    // test calls CheckPackageVersion directly and skips the path operations.
    const std::string package = PackageBuilder().Add(GetParam().members).Write(Path("p.zcf"));
    const Archive archive = OpenPackage(package.c_str());
    ASSERT_TRUE(archive);
    EXPECT_EQ(CheckPackageVersion(archive.get()), GetParam().expected);
}

// Letter case is ignored but the whole name has to match, so a folder prefix with either slash or
// an extra suffix rules a member out. In first_match_wins "Version.txt" holds 2.0 and ends the
// search, although the later "VERSION.TXT" holds 1.0. The reversed pair passes, so an exact
// spelling further on has no priority over an earlier match.
INSTANTIATE_TEST_SUITE_P(
    Names, VersionMemberTest,
    ::testing::Values(
        VersionMemberCase{"exact_name", {{"Version.txt", "1.0"}}, StatusOk},
        VersionMemberCase{"other_case", {{"version.TXT", "1.0"}}, StatusOk},
        VersionMemberCase{"upper_case", {{"VERSION.TXT", "1.0"}}, StatusOk},
        VersionMemberCase{"after_other_members", {{"a.zuf", "x"}, {"d/", ""}, {"Version.txt", "1.0"}}, StatusOk},
        VersionMemberCase{"only_in_a_folder", {{"pkg/Version.txt", "1.0"}}, StatusPackageVersionMismatch},
        VersionMemberCase{"backslash_folder", {{"pkg\\Version.txt", "1.0"}}, StatusPackageVersionMismatch},
        VersionMemberCase{"longer_name", {{"Version.txt.bak", "1.0"}}, StatusPackageVersionMismatch},
        VersionMemberCase{"missing", {{"a.zuf", "x"}}, StatusPackageVersionMismatch},
        VersionMemberCase{"first_match_wins",
                          {{"Version.txt", "2.0"}, {"VERSION.TXT", "1.0"}},
                          StatusPackageVersionMismatch},
        VersionMemberCase{"first_match_wins_good_first",
                          {{"VERSION.TXT", "1.0"}, {"Version.txt", "2.0"}},
                          StatusOk}),
    [](const ::testing::TestParamInfo<VersionMemberCase>& info) { return std::string(info.param.label); });

TEST_F(PackageTest, ArchiveWithNoMembersFailsTheVersionTest) {
    const std::string package = PackageBuilder().Write(Path("empty.zcf"));
    ASSERT_EQ(std::filesystem::file_size(package), 22u);  // nothing but the end record
    // An archive without members still opens, which the helper checks too, so the status is a
    // version mismatch and not a failure to open.
    const Extraction e = ExpectVersionStatus(package, "d.bin", StatusPackageVersionMismatch);
    EXPECT_FALSE(e.data);
}

TEST_F(PackageTest, VersionTestLeavesTheCallersArchiveUsable) {
    // Opened with plain unzOpen, as a caller that walks the members does.
    const std::string package = WriteValidPackage(Path("p.zcf"), {{"a.zuf", "x"}}, {{"d.bin", "data"}});
    const Archive archive(unzOpen(package.c_str()));
    ASSERT_TRUE(archive);
    ASSERT_EQ(CheckPackageVersion(archive.get()), StatusOk);
    ASSERT_EQ(CheckPackageVersion(archive.get()), StatusOk);  // and again on the same handle
    // The version test may leave any member current, so a walk has to start by going to the first
    // one.
    ASSERT_EQ(unzGoToFirstFile(archive.get()), UNZ_OK);
    std::vector<std::string> names;
    // The loop ends on the end of the list and on an error alike. The comparison of the full list
    // of names below is what catches a walk that stopped early.
    do {
        unz_file_info info;
        char name[kMaxPath];
        ASSERT_EQ(unzGetCurrentFileInfo(archive.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
        // minizip terminates the name only when it is shorter than the buffer, which holds for the
        // short names used here.
        names.emplace_back(name);
    } while (unzGoToNextFile(archive.get()) == UNZ_OK);
    // The order is that of the archive: WriteValidPackage puts the version member first, then the
    // descriptions, then the data.
    EXPECT_EQ(names, (std::vector<std::string>{"Version.txt", "a.zuf", "d.bin"}));
    // No member is left open: reading one now starts at its first byte.
    ASSERT_EQ(unzLocateFile(archive.get(), "d.bin", kCaseInsensitive), UNZ_OK);
    ASSERT_EQ(OpenCurrentMember(archive.get()), UNZ_OK);
    char bytes[4];
    EXPECT_EQ(unzReadCurrentFile(archive.get(), bytes, 4), 4);
    // The four bytes carry no terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(bytes, 4), "data");
    unzCloseCurrentFile(archive.get());
}

// ---- Files that are not packages --------------------------------------------

TEST_F(PackageTest, PathsThatAreNotArchivesCannotBeOpened) {
    // The words of a valid version in plain text do not help: without a zip structure the open
    // fails before the version is looked at.
    std::ofstream(Path("notes.txt")) << "Version.txt 1.0\n";
    std::ofstream(Path("zero.zcf")).close();
    std::filesystem::create_directory(Path("folder.zcf"));
    // The first path is never created. A missing file, a text file, an empty file and a directory
    // all have to give the same status.
    for (const std::string& path : {Path("missing.zcf"), Path("notes.txt"), Path("zero.zcf"), Path("folder.zcf")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(OpenPackage(path.c_str()));
        EXPECT_EQ(CheckPackageMember(path.c_str(), "d.bin"), StatusPackageOpenFailed);
        const Extraction e = Extract(path, "d.bin");
        EXPECT_EQ(e.status, StatusPackageOpenFailed);
        EXPECT_FALSE(e.data);
    }
}

// ---- Member lookup ----------------------------------------------------------

struct LookupCase {
    const char* label;
    // The member's name as written into the archive; wanted is the name asked for.
    std::string stored;
    std::string wanted;
    bool found;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.label; }

class LookupTest : public PackageTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTest, ComparesWholeNamesFoldingOnlyAsciiLetters) {
    const LookupCase& c = GetParam();
    const std::string package = WriteValidPackage(Path("p.zcf"), {}, {{c.stored, "payload"}});
    // A package that opens and passes its version test but lacks the member gives
    // StatusPackageReadError, which sets this case apart from a bad package.
    const int32_t expected = c.found ? StatusOk : StatusPackageReadError;
    EXPECT_EQ(CheckPackageMember(package.c_str(), c.wanted.c_str()), expected);
    const Extraction e = Extract(package, c.wanted);
    EXPECT_EQ(e.status, expected);
    // bytes() returns an empty string for a null buffer, so a failed lookup can be compared in the
    // same way as a found one.
    EXPECT_EQ(e.bytes(), c.found ? "payload" : "");
}

// '[' and '{' are 0x5B and 0x7B, '@' and '`' are 0x40 and 0x60: folding by bit 0x20 alone would
// wrongly match them. The last two cases fix the length limit: 251 + 4 = 255 characters are found,
// while 252 + 4 = 256 are not, even though the stored and wanted names are identical.
INSTANTIATE_TEST_SUITE_P(
    Names, LookupTest,
    ::testing::Values(LookupCase{"same", "sub/f.bin", "sub/f.bin", true},
                      LookupCase{"letter_case", "sub/f.bin", "SUB/F.BIN", true},
                      LookupCase{"mixed_case", "Filters/Room-A.BIN", "filters/room-a.bin", true},
                      LookupCase{"backslash", "sub/f.bin", "sub\\f.bin", false},
                      LookupCase{"base_name_only", "sub/f.bin", "f.bin", false},
                      LookupCase{"prefix", "sub/f.bin", "sub/f", false},
                      LookupCase{"longer", "sub/f.bin", "sub/f.bin2", false},
                      LookupCase{"leading_slash", "sub/f.bin", "/sub/f.bin", false},
                      // Only a-z and A-Z fold: not the bytes 0x20 apart
                      // elsewhere, nor letters beyond ASCII.
                      LookupCase{"brackets_braces", "[x].bin", "{x}.bin", false},
                      LookupCase{"at_backquote", "@.bin", "`.bin", false},
                      LookupCase{"latin1_letters", "\xE9.bin", "\xC9.bin", false},
                      LookupCase{"latin1_same", "\xE9.bin", "\xE9.bin", true},
                      LookupCase{"name_of_255", std::string(251, 'n') + ".bin", std::string(251, 'N') + ".BIN",
                                 true},
                      LookupCase{"name_of_256", std::string(252, 'n') + ".bin", std::string(252, 'n') + ".bin",
                                 false}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.label); });

TEST_F(PackageTest, FirstOfSameNamedMembersIsTaken) {
    const std::string package =
        WriteValidPackage(Path("p.zcf"), {}, {{"d.bin", "first"}, {"D.BIN", "second"}, {"d.bin", "third"}});
    EXPECT_EQ(Extract(package, "d.bin").bytes(), "first");
    // This spelling equals none of the stored names, so it matches all three by folding and the
    // archive order decides.
    EXPECT_EQ(Extract(package, "D.bin").bytes(), "first");
}

TEST_F(PackageTest, MemberIsLookedUpOnlyAfterTheVersionTest) {
    // The data member exists, but a package failing its version test never
    // yields it.
    const std::string package =
        PackageBuilder().AddVersion("1.1").Add("d.bin", "data").Write(Path("p.zcf"));
    EXPECT_EQ(CheckPackageMember(package.c_str(), "d.bin"), StatusPackageVersionMismatch);
    EXPECT_EQ(Extract(package, "d.bin").status, StatusPackageVersionMismatch);
    // A name that does not exist gives the same status as one that does, so the version failure
    // hides whether the member is there.
    EXPECT_EQ(Extract(package, "nothing").status, StatusPackageVersionMismatch);
}

// ---- Extraction -------------------------------------------------------------

TEST_F(PackageTest, ExtractsMembersByteForByte) {
    // Several sizes lie above 65535, so a length cut to 16 bits would show: 100000 would come back
    // as 34464 and 70000 as 4464.
    const std::vector<PackageMember> data = {
        {"stored.bin", BinaryBytes(100000), Method::Stored},
        {"deflated.bin", BinaryBytes(100000), Method::Deflated},
        {"text.bin", std::string(200000, 'a') + "end", Method::Deflated},  // compresses a thousandfold
        {"one.bin", "x", Method::Stored},
        {"dir/sub/nested.bin", BinaryBytes(70000), Method::Deflated},
    };
    const std::string package = WriteValidPackage(Path("p.zcf"), {{"a.zuf", "description"}}, data);
    for (const PackageMember& m : data) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(CheckPackageMember(package.c_str(), m.name.c_str()), StatusOk);
        const Extraction e = Extract(package, m.name);
        ASSERT_EQ(e.status, StatusOk);
        EXPECT_EQ(e.length, m.bytes.size());
        // Compared inside EXPECT_TRUE so that a failure does not print both buffers of up to
        // 200003 bytes.
        EXPECT_TRUE(e.bytes() == m.bytes);
    }
}

TEST_F(PackageTest, EmptyMemberYieldsABufferOfNoBytes) {
    const std::string package = WriteValidPackage(
        Path("p.zcf"), {}, {{"stored.bin", "", Method::Stored}, {"deflated.bin", "", Method::Deflated}});
    for (const char* name : {"stored.bin", "deflated.bin"}) {
        SCOPED_TRACE(name);
        const Extraction e = Extract(package, name);
        EXPECT_EQ(e.status, StatusOk);
        EXPECT_EQ(e.length, 0u);
        // The buffer is tested directly because bytes() gives an empty string for a null pointer
        // too, and length starts at 0 even without a call.
        EXPECT_NE(e.data, nullptr);  // released by the caller like any other
    }
}

TEST_F(PackageTest, DirectoryEntryIsAMemberOfNoBytes) {
    // The lookups below show that the entry is stored with a trailing slash. The slash is part of
    // the name, so "filters" alone finds nothing.
    const std::string package = PackageBuilder().AddVersion().AddDirectory("filters").Write(Path("p.zcf"));
    EXPECT_EQ(CheckPackageMember(package.c_str(), "filters/"), StatusOk);
    EXPECT_EQ(CheckPackageMember(package.c_str(), "filters"), StatusPackageReadError);
    const Extraction e = Extract(package, "FILTERS/");
    EXPECT_EQ(e.status, StatusOk);
    EXPECT_EQ(e.length, 0u);
}

TEST_F(PackageTest, FailedExtractionLeavesNoBuffer) {
    const std::string package = WriteValidPackage(Path("p.zcf"), {}, {{"d.bin", "data"}});
    // Extract() starts from an empty Extraction each time, so the call is made by hand here to
    // pass in a pointer that already owns a buffer.
    Extraction e;
    e.data.reset(static_cast<unsigned char*>(std::malloc(16)));  // a buffer left from an earlier call
    e.status = ExtractPackageMember(package.c_str(), "missing.bin", &e.data, &e.length);
    EXPECT_EQ(e.status, StatusPackageReadError);
    EXPECT_FALSE(e.data);
}

// ---- Packages read in the state of the moment --------------------------------

TEST_F(PackageTest, EachCallReadsThePackageAsItIsThen) {
    const std::string path = Path("p.zcf");
    WriteValidPackage(path, {}, {{"d.bin", "old"}});
    ASSERT_EQ(CheckPackageMember(path.c_str(), "d.bin"), StatusOk);
    ASSERT_EQ(Extract(path, "d.bin").bytes(), "old");

    // Same path, other length: a directory or size remembered from the calls above would give
    // wrong bytes or a failure.
    WriteValidPackage(path, {}, {{"d.bin", "new bytes"}});
    EXPECT_EQ(Extract(path, "d.bin").bytes(), "new bytes");

    WriteValidPackage(path, {}, {{"other.bin", "x"}});  // the data member was removed
    EXPECT_EQ(CheckPackageMember(path.c_str(), "d.bin"), StatusPackageReadError);
    EXPECT_EQ(Extract(path, "d.bin").status, StatusPackageReadError);

    PackageBuilder().AddVersion("0.9").Add("d.bin", "x").Write(path);
    EXPECT_EQ(CheckPackageMember(path.c_str(), "d.bin"), StatusPackageVersionMismatch);

    // Where an open file cannot be deleted, this also needs the earlier calls to have closed the
    // package.
    std::filesystem::remove(path);
    EXPECT_EQ(CheckPackageMember(path.c_str(), "d.bin"), StatusPackageOpenFailed);
    EXPECT_EQ(Extract(path, "d.bin").status, StatusPackageOpenFailed);
}

// ---- Checks of one walk ------------------------------------------------------

// Checks for the entries of one walk answer as CheckPackageMember does, for
// more packages than are kept open at a time, checked in turn and again.
TEST_F(PackageTest, WalkChecksAnswerAsSingleChecksForManyPackagesInTurn) {
    struct Case {
        std::string path;
        const char* member;
    };
    std::vector<Case> cases;
    // Two more packages than are kept, plus the missing one below. By the time the second round
    // returns to p0, kKept + 2 other paths have been checked.
    for (size_t i = 0; i < PackageMemberChecks::kKept + 2; ++i) {
        const std::string path = Path("p" + std::to_string(i) + ".zcf");
        // The four kinds lead to different outcomes for "D.BIN": found, version mismatch, not an
        // archive, and member missing.
        switch (i % 4) {
            case 0: WriteValidPackage(path, {}, {{"d.bin", "data"}}); break;
            case 1: PackageBuilder().AddVersion("0.9").Add("d.bin", "x").Write(path); break;
            case 2: std::ofstream(path) << "not a zip archive"; break;
            default: WriteValidPackage(path, {}, {{"other.bin", "x"}}); break;
        }
        cases.push_back({path, "D.BIN"});
    }
    cases.push_back({Path("missing.zcf"), "d.bin"});
    PackageMemberChecks checks;
    // The second round repeats the checks after the packages have displaced one another, so an
    // answer must not depend on whether its package was still held.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            // CheckPackageMember supplies the expected status, so no table of outcomes has to be
            // kept in step with the switch above.
            EXPECT_EQ(checks.Check(c.path.c_str(), c.member), CheckPackageMember(c.path.c_str(), c.member));
            // A second member of the same package, checked straight after the first. In the
            // default kind "D.BIN" is missing but "Version.txt" is found, so one answer cannot be
            // reused for the whole package.
            EXPECT_EQ(checks.Check(c.path.c_str(), "Version.txt"), CheckPackageMember(c.path.c_str(), "Version.txt"));
        }
    }
}

// A package is opened once for the checks of a walk, not once for each:
// overwritten with zeros after its first check (in place: an open file
// cannot be deleted everywhere), it still answers as it did until it has
// been left behind by as many other packages as are kept.
TEST_F(PackageTest, WalkChecksJudgeAKeptPackageAsItWasWhenOpened) {
    const std::string kept = WriteValidPackage(Path("kept.zcf"), {}, {{"d.bin", "data"}});
    PackageMemberChecks checks;
    ASSERT_EQ(checks.Check(kept.c_str(), "d.bin"), StatusOk);
    {
        // Opening for both reading and writing keeps the content and size; out alone would
        // truncate the file. The enclosing block closes the stream, which flushes the zeros before
        // the next check.
        std::fstream file(kept, std::ios::in | std::ios::out | std::ios::binary);
        const std::string zeros(std::filesystem::file_size(kept), '\0');
        ASSERT_TRUE(file.write(zeros.data(), static_cast<std::streamsize>(zeros.size())));
    }
    // A single check opens the file afresh and fails, which proves that the zeros arrived. Without
    // this the success below would say nothing about keeping.
    ASSERT_EQ(CheckPackageMember(kept.c_str(), "d.bin"), StatusPackageOpenFailed);
    EXPECT_EQ(checks.Check(kept.c_str(), "d.bin"), StatusOk);
    const std::string other = WriteValidPackage(Path("other.zcf"), {}, {{"d.bin", "data"}});
    // Packages are told apart by path, so copies of one file are enough to fill all kKept places
    // and push the first package out.
    for (size_t i = 0; i < PackageMemberChecks::kKept; ++i) {
        const std::string copy = Path("other" + std::to_string(i) + ".zcf");
        std::filesystem::copy_file(other, copy);
        ASSERT_EQ(checks.Check(copy.c_str(), "d.bin"), StatusOk);
    }
    // Now the package has to be opened again, and this time the zeros are read.
    EXPECT_EQ(checks.Check(kept.c_str(), "d.bin"), StatusPackageOpenFailed);
}

// ---- Concurrency ------------------------------------------------------------

TEST_F(PackageTest, ThreadsReadTheSamePackageAtOnce) {
    const std::string bytes = BinaryBytes(300000);
    const std::string package = WriteValidPackage(Path("p.zcf"), {},
                                                  {{"stored.bin", bytes, Method::Stored},
                                                   {"deflated.bin", bytes, Method::Deflated}});
    // Atomic because four threads add to it. Each pass can add up to two, so the most it can reach
    // is 4 * 25 * 2 = 200.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Odd threads read the stored member and even ones the deflated member, so both
                // ways of reading overlap on one file.
                const Extraction e = Extract(package, t % 2 ? "stored.bin" : "DEFLATED.BIN");
                if (e.status != StatusOk || e.bytes() != bytes) ++failures;
                if (CheckPackageMember(package.c_str(), "deflated.bin") != StatusOk) ++failures;
            }
        });
    }
    // Joining comes before the count is read, so that it is final, and before the vector is
    // destroyed: destroying a thread that is still joinable ends the program.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zc::test
