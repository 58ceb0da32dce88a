// SPDX-License-Identifier: MIT
#include "installation/maintenance.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/catalogue_store.h"
#include "core/registry.h"
#include "support/catalogue_dump.h"
#include "support/fault_host.h"
#include "support/library.h"
#include "support/package_builder.h"
#include "support/peer.h"
#include "support/registry_util.h"
#include "zurocontrol.h"

namespace zc {
namespace {

using test::DumpCatalogue;
using test::Dword;
using test::GetValue;
using test::KeyExists;
using test::kCataloguePath;
using test::PutValue;
using test::RawValue;
using test::Sz;

using Members = std::vector<test::PackageMember>;

// A package holding exactly the given members, in order.
void WritePackage(const std::string& path, const Members& members) { test::PackageBuilder().Add(members).Write(path); }
// The same after a Version.txt holding "1.0".
void WriteVersionedPackage(const std::string& path, const Members& members) {
    test::PackageBuilder().AddVersion().Add(members).Write(path);
}

// Joins with a single backslash, so path may also name a key further down: Put("{b}\\sub", ...)
// below reaches a subkey of the entry {b}.
std::string Entry(const std::string& path) { return kCataloguePath + "\\" + path; }

// A description entry that the default selection, once set to class 2,
// matches, naming data_member as its data.
std::string MatchingEntry(const std::string& key, const std::string& data_member) {
    // The text ends in a line break, so two results can be concatenated into one description
    // member, as the re-resolution test does with {a} and {b}.
    return key + "\nFilterClass=2\nSampleRate=48000\nSpeakerModel=\"\"\nEffectID=0\nFilePath=\"" + data_member +
           "\"\n";
}

// Resolves against the current directory, so call it while that is the directory the library will
// see. The work is purely on the text once the directory is known: "sub/../sub/p.zcf" loses its
// "..", and the file need not exist.
std::string Absolute(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

class MaintenanceTest : public test::LibraryTest {
protected:
    // Writes a package with a correct version member and the given members.
    std::string Package(const std::string& path, const Members& members) {
        WriteVersionedPackage(path, members);
        return path;
    }
    // Handle and key are checked as a pair. Every caller here expects handle -1, so it is the key
    // that tells a resolved selection ("{a}") from one that designates nothing ("").
    void ExpectSelected(int32_t handle, const std::string& key) {
        EXPECT_EQ(Selection("FilterHandle"), Dword(handle));
        EXPECT_EQ(Selection("FilterKey"), test::Field64(key));
    }
};

// ---- InstallFilters ------------------------------------------------------------

using StoppedCatalogueTest = test::StoppedLibraryTest;

TEST_F(StoppedCatalogueTest, ExportsRefuseAStoppedLibrary) {
    // Round 0 ends with a start and a stop, which is what makes round 1 the "after a stop" case;
    // the three calls must refuse in the same way both times.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before the first start" : "after a stop");
        EXPECT_EQ(::InstallFilters("p.zcf", nullptr, 1), StatusNotInitialised);
        EXPECT_EQ(::UninstallFilters(), StatusNotInitialised);
        EXPECT_EQ(::UninstallFiltersByClass(2), StatusNotInitialised);
        if (round == 0) {
            // "<no catalogue>" means the key itself is absent, while an existing key without
            // entries dumps as "". The check belongs to round 0, since the start that follows
            // creates the key.
            EXPECT_EQ(DumpCatalogue(), "<no catalogue>") << "nothing may be created";
            ASSERT_EQ(ZCInitialise(), StatusOk);
            ASSERT_EQ(ZCUninitialise(), StatusOk);
        }
    }
}

// One row of the table below. The members are written exactly as listed, so a row gets its version
// member from With() or spells it out itself. The catalogue field is the text the install should
// add to the dump, with $ZCF standing for the absolute path of the package, which is not known
// until the test runs in its working directory.
struct PackageCase {
    const char* label;
    Members members;  // after Version.txt holding "1.0", unless it is replaced
    int32_t status;
    std::string catalogue;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PackageCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.label; }

class Packages : public MaintenanceTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(Packages, InstallAsDescribed) {
    const PackageCase& c = GetParam();
    const std::string before = DumpCatalogue();
    WritePackage("p.zcf", c.members);
    EXPECT_EQ(::InstallFilters("p.zcf", nullptr, 1), c.status);
    std::string expected = c.catalogue;
    const std::string zcf = Absolute("p.zcf");
    // Each pass replaces the first remaining marker, and the loop ends when find() reports none.
    // This relies on the absolute path not containing "$ZCF" itself.
    for (size_t at; (at = expected.find("$ZCF")) != std::string::npos;) expected.replace(at, 4, zcf);
    EXPECT_EQ(DumpCatalogue(), before + expected);
}

// Exactly three bytes. A trailing line break is enough to have the package refused with 33, as the
// second row of the table shows.
const Members kVersion = {{"Version.txt", "1.0"}};

// Puts the version first and keeps the order of the extra members, which matters: when two members
// describe the same entry, the later one wins.
Members With(Members extra) {
    Members members = kVersion;
    members.insert(members.end(), extra.begin(), extra.end());
    return members;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Packages,
    ::testing::Values(
        PackageCase{"no Version.txt", {{"a.zuf", "{a}\nA=1"}}, 33, ""},
        PackageCase{"version with a line end", {{"Version.txt", "1.0\n"}, {"a.zuf", "{a}\nA=1"}}, 33, ""},
        PackageCase{"no description member", With({{"data.bin", "xyz"}, {"readme.txt", "{a}\nA=1"}}), 0, ""},
        PackageCase{"one description", With({{"f.bin", "data"}, {"a.zuf", "{a}\nA=1\nFilePath=\"f.bin\""}}), 0,
                    "{a} A=1 ZCFPath=\"$ZCF\" FilePath=\"f.bin\"\n"},
        PackageCase{"first malformed, second good", With({{"1.zuf", "{a}\nA=1\n{b}\nB:1"}, {"2.zuf", "{c}\nC=1"}}),
                    0, "{a} A=1\n{c} C=1\n"},
        PackageCase{"last malformed", With({{"1.zuf", "{a}\nA=1"}, {"2.zuf", "{b}\nB=1\n{c}\nC=x"}}), 31,
                    "{a} A=1\n{b} B=1\n"},
        PackageCase{"last fails to create", With({{"1.zuf", "{a}\nA=1"}, {"2.ZUF", "{b\\\\c}\nB=1"}}), 20,
                    "{a} A=1\n"},
        PackageCase{"members by case-sensitive marker",
                    With({{"x.zuf.txt", "{x}\nX=1"}, {"X.Zuf", "{bad}\nB=1"}, {"dir/y.ZUF", "{y}\nY=1"},
                          {"z.zUF", "{bad2}\nB=1"}}),
                    0, "{x} X=1\n{y} Y=1\n"},
        PackageCase{"empty description member", With({{"a.zuf", ""}}), 0, ""},
        PackageCase{"long member names are tested on their first 260 bytes",
                    With({{".zuf" + std::string(300, 'n'), "{l}\nL=1"}, {std::string(300, 'n') + ".zuf", "{m}\nM=1"}}),
                    0, "{l} L=1\n"},
        PackageCase{"member order decides", With({{"b.zuf", "{s}\nFrom=\"b\""}, {"a.zuf", "{s}\nFrom=\"a\""}}),
                    0, "{s} From=\"a\"\n"}),
    [](const ::testing::TestParamInfo<PackageCase>& info) {
        std::string name;
        // GoogleTest accepts letters, digits and underscores in a test name, so "no Version.txt"
        // becomes "no_Version_txt". Labels must still differ after this replacement, because
        // duplicate names are rejected. The cast is needed because isalnum is undefined for
        // negative char values.
        for (const char* p = info.param.label; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(MaintenanceTest, PathsThatAreNoPackage) {
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the installs run. Its content would be a good description inside a package; here it
    // must fail because the file is no archive.
    std::ofstream("text.zcf") << "{a}\nA=1\n";
    std::filesystem::create_directory("dir.zcf");
    // An empty path and one of 300 characters count as read errors, whereas a path that is
    // acceptable but leads to no archive (missing, plain text, a directory) counts as a failed
    // open. Callers can tell the two groups apart by the status.
    EXPECT_EQ(::InstallFilters("", nullptr, 1), StatusPackageReadError);
    EXPECT_EQ(::InstallFilters(std::string(300, 'p').c_str(), nullptr, 1), StatusPackageReadError);
    EXPECT_EQ(::InstallFilters("missing.zcf", nullptr, 1), StatusPackageOpenFailed);
    EXPECT_EQ(::InstallFilters("text.zcf", nullptr, 1), StatusPackageOpenFailed);
    EXPECT_EQ(::InstallFilters("dir.zcf", nullptr, 1), StatusPackageOpenFailed);
    EXPECT_EQ(DumpCatalogue(), "");
}

TEST_F(MaintenanceTest, MemberReadFailuresEndTheWalkAndKeepEarlierEntries) {
    test::RawMember huge = test::RawStored("huge.zuf", "{h}\nH=1");
    huge.uncompressed_size = 0xFFFFFFFFu;  // size + 1 overflows
    test::RawMember short_read = test::RawStored("short.zuf", "{s}\nS=1");
    short_read.uncompressed_size = 100;  // 8 bytes stored
    const test::RawMember first = test::RawStored("1.zuf", "{a}\nA=1");
    const test::RawMember last = test::RawStored("2.zuf", "{z}\nZ=1");
    const test::RawMember version = test::RawStored("Version.txt", "1.0");

    // The bad member sits between two good ones. {a} in the dump shows that earlier work is kept,
    // and the absence of {z} shows that the walk stopped. That differs from a malformed
    // description, after which the next member is still read.
    test::WriteRawArchive("huge.zcf", {version, first, huge, last});
    EXPECT_EQ(::InstallFilters("huge.zcf", nullptr, 1), StatusOutOfMemory);
    EXPECT_EQ(DumpCatalogue(), "{a} A=1\n");

    test::WriteRawArchive("short.zcf", {version, first, short_read, last});
    // Empties the catalogue first, so that the {a} found afterwards must come from the install of
    // short.zcf and not from the one before.
    EXPECT_EQ(::UninstallFilters(), StatusOk);
    EXPECT_EQ(::InstallFilters("short.zcf", nullptr, 1), StatusPackageReadError);
    EXPECT_EQ(DumpCatalogue(), "{a} A=1\n");

    // Method 12 (bzip2): minizip without it would hand the bytes out as they lie.
    test::WriteRawArchive("bzip2.zcf", {version, first, test::RawWithMethod("b.zuf", "{b}\nB=1", 12), last});
    EXPECT_EQ(::UninstallFilters(), StatusOk);
    EXPECT_EQ(::InstallFilters("bzip2.zcf", nullptr, 1), StatusPackageReadError);
    EXPECT_EQ(DumpCatalogue(), "{a} A=1\n");
}

TEST_F(MaintenanceTest, RecordsTheFullPathAndIgnoresTheSourceDirectory) {
    test::MakeDirectory(work() + "/sub");
    Package("sub/p.zcf", {{"a.zuf", "{a}\nFilePath=\"f.bin\""}, {"f.bin", "data"}});
    // The detour through ".." must not reach the catalogue, or one package could be recorded under
    // several spellings. The second argument names a directory this test does not create, and the
    // install succeeds regardless.
    EXPECT_EQ(::InstallFilters("sub/../sub/p.zcf", "some/where", 1), StatusOk);
    EXPECT_EQ(GetValue(RootLocalMachine(), Entry("{a}"), "ZCFPath"), Sz(Absolute("sub/p.zcf")));
    EXPECT_EQ(::InstallFilters(Absolute("sub/p.zcf").c_str(), "", 1), StatusOk);
    EXPECT_EQ(GetValue(RootLocalMachine(), Entry("{a}"), "ZCFPath"), Sz(Absolute("sub/p.zcf")));
}

TEST_F(MaintenanceTest, OverwriteZeroKeepsInstalledEntries) {
    Package("p.zcf", {{"a.zuf", "{a}\nA=1\n{b}\nB=1"}});
    ASSERT_EQ(::InstallFilters("p.zcf", nullptr, 1), StatusOk);
    // Two kinds of local change: a value the package does not know, and a different number for one
    // it does. Overwrite 0 has to leave both alone.
    PutValue(RootLocalMachine(), Entry("{a}"), "Local", Dword(7));
    PutValue(RootLocalMachine(), Entry("{b}"), "B", Dword(9));
    const std::string changed = DumpCatalogue();

    EXPECT_EQ(::InstallFilters("p.zcf", nullptr, 0), StatusOk);
    EXPECT_EQ(DumpCatalogue(), changed);

    // Overwriting replaces an entry as a whole and does not merge into it: B goes back to 1, and
    // the added value Local disappears.
    EXPECT_EQ(::InstallFilters("p.zcf", nullptr, 1), StatusOk);
    EXPECT_EQ(DumpCatalogue(), "{a} A=1\n{b} B=1\n");
}

TEST_F(MaintenanceTest, InstallLeavesTheResolvedPairAndCreatesOnlyMissingValues) {
    // The catalogue is still empty, so nothing matches, yet class 2 is stored all the same. That
    // leaves an unresolved selection which the package installed below would satisfy.
    ASSERT_EQ(::FilterSetClass(2), StatusNoMatchingFilter);
    ExpectSelected(-1, "");
    RegKey selection;
    ASSERT_EQ(host().RegOpenKeyEx(RootCurrentUser(), test::kSelectionPath.c_str(), 0, kKeyAllAccess,
                                  selection.out()),
              kErrorSuccess);
    ASSERT_EQ(host().RegDeleteValue(selection.get(), "RoomID"), kErrorSuccess);
    selection.Close();

    Package("p.zcf", {{"a.zuf", MatchingEntry("{a}", "a.bin")}, {"a.bin", "data"}});
    ASSERT_EQ(::InstallFilters("p.zcf", nullptr, 1), StatusOk);
    // A matching entry now exists, but installing does not resolve the selection. It stays as it
    // was until a later call does so.
    ExpectSelected(-1, "");
    EXPECT_EQ(Selection("FilterClass"), Dword(2));
    EXPECT_EQ(Selection("RoomID"), Dword(1)) << "a missing value comes back with its default";

    // The entry did match: the next resolution picks it.
    EXPECT_EQ(::FilterSetEffectID(0), StatusOk);
    ExpectSelected(-1, "{a}");
}

// ---- Uninstall walks -------------------------------------------------------------

class UninstallTest : public MaintenanceTest {
protected:
    void Put(const std::string& key, const std::string& value, const RawValue& raw) {
        PutValue(RootLocalMachine(), Entry(key), value, raw);
    }
    // Entries made this way carry a class and nothing else. That is enough for the uninstall walks
    // but not for a selection to match, which the last uninstall test relies on.
    void Classes(std::initializer_list<std::pair<const char*, int32_t>> entries) {
        for (const auto& [key, filter_class] : entries) Put(key, "FilterClass", Dword(filter_class));
    }
};

// The name sorts between {a} and {z}. The tests need this position, so that a walk meets it after
// one ordinary entry and before another.
const std::string kLongName = "{" + std::string(68, 'm') + "}";  // 70 characters

TEST_F(UninstallTest, LongNamesArePassedOverByUninstallFiltersAndEndTheClassWalk) {
    Classes({{"{a}", 2}, {kLongName.c_str(), 2}, {"{z}", 2}});
    // The walk removes {a}, then reaches the long name and ends there with StatusOk. {z} is left
    // in place although its class is 2 as well.
    EXPECT_EQ(::UninstallFiltersByClass(2), StatusOk);
    EXPECT_EQ(DumpCatalogue(), kLongName + " FilterClass=2\n{z} FilterClass=2\n");

    Put("{a}", "FilterClass", Dword(2));
    // This walk goes past the long name instead of ending at it, so {a} and {z} are both removed.
    // The status reflects the last entry tried, not whether an entry was passed over on the way.
    EXPECT_EQ(::UninstallFilters(), StatusOk) << "the last entry tried, {z}, was opened";
    EXPECT_EQ(DumpCatalogue(), kLongName + " FilterClass=2\n");

    // With the long name last, the last entry tried could not be opened.
    Put("{a}", "FilterClass", Dword(2));
    // {a} is removed here too, but the long name is now the last entry tried and decides the
    // status. A failure from UninstallFilters therefore does not mean that nothing was removed.
    EXPECT_EQ(::UninstallFilters(), StatusKeyOpenFailed);
    EXPECT_EQ(DumpCatalogue(), kLongName + " FilterClass=2\n");
}

TEST_F(UninstallTest, ConsecutiveRemovalsKeepTheIndex) {
    // Removing a key moves the following ones down by one, so the index may advance only past an
    // entry that stays. {a}, {b} and {c} all go at index 0, {d} stays and moves the index to 1,
    // then {e} and {f} go at index 1. Advancing after each removal would skip {b}.
    Classes({{"{a}", 2}, {"{b}", 2}, {"{c}", 2}, {"{d}", 1}, {"{e}", 2}, {"{f}", 2}});
    EXPECT_EQ(::UninstallFiltersByClass(2), StatusOk);
    EXPECT_EQ(DumpCatalogue(), "{d} FilterClass=1\n");

    Classes({{"{a}", 2}, {"{b}", 2}, {"{c}", 2}});
    // A registry key that has subkeys is not removed by a plain key delete, so this entry needs
    // its whole tree deleted. {d}, left over from the class walk, has to go as well.
    Put("{b}\\sub", "Deep", Dword(1));
    EXPECT_EQ(::UninstallFilters(), StatusOk);
    EXPECT_EQ(DumpCatalogue(), "");
}

TEST_F(UninstallTest, ClassIsReadAsUpToFourBytesOfAnyType) {
    Put("{dword2}", "FilterClass", Dword(2));
    Put("{sz2}", "FilterClass", Sz("2"));  // bytes '2', 0: the number 50
    // A single byte counts as well: the bytes that are not there read as zero, which gives 2. The
    // five-byte value after it starts with the same four bytes as a DWORD of 2 but is too long, so
    // it matches no class.
    Put("{byte2}", "FilterClass", RawValue{kRegBinary, {2}});
    Put("{long2}", "FilterClass", RawValue{kRegBinary, {2, 0, 0, 0, 0}});
    Put("{none}", "Other", Dword(0));

    // {none} has no FilterClass. If a failed read were taken as zero, this call would remove it.
    EXPECT_EQ(::UninstallFiltersByClass(0), StatusOk);
    EXPECT_TRUE(KeyExists(RootLocalMachine(), Entry("{none}"))) << "a missing class is no class 0";

    EXPECT_EQ(::UninstallFiltersByClass(2), StatusOk);
    EXPECT_EQ(DumpCatalogue(),
              "{long2} FilterClass=type3:0200000000\n{none} Other=0\n{sz2} FilterClass=\"2\"\n");

    // The string "2" is stored as the bytes 0x32 and 0x00, which read as the number 50, so class
    // 50 removes {sz2} where class 2 did not.
    EXPECT_EQ(::UninstallFiltersByClass(50), StatusOk);
    EXPECT_EQ(DumpCatalogue(), "{long2} FilterClass=type3:0200000000\n{none} Other=0\n");
}

TEST_F(UninstallTest, MissingCatalogueKeyIsCreatedEmpty) {
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
    // types, and the braced list needs one type for its elements. The second round deletes the key
    // again that the first round's call had created.
    for (auto uninstall : {+[] { return ::UninstallFilters(); }, +[] { return ::UninstallFiltersByClass(2); }}) {
        RegKey parent;
        ASSERT_EQ(host().RegOpenKeyEx(RootLocalMachine(), "Software\\Zuro\\ZuroControl\\1.0", 0, kKeyAllAccess,
                                      parent.out()),
                  kErrorSuccess);
        ASSERT_TRUE(DeleteKeyTree(parent.get(), "Filters"));
        ASSERT_EQ(DumpCatalogue(), "<no catalogue>");
        EXPECT_EQ(uninstall(), StatusOk);
        EXPECT_EQ(DumpCatalogue(), "");
    }
}

TEST_F(UninstallTest, ReResolvesOnlyWhenTheSelectionLostItsEntry) {
    // Neither data member is packed. Choosing a class still succeeds below, so resolving a
    // selection goes by the values of the entry and does not depend on the data being there.
    Package("p.zcf", {{"a.zuf", MatchingEntry("{a}", "a.bin") + MatchingEntry("{b}", "b.bin")}});
    ASSERT_EQ(::InstallFilters("p.zcf", nullptr, 1), StatusOk);
    // An entry of another class that the selection does not point to, so it can be removed without
    // touching {a}.
    Classes({{"{x}", 7}});
    ASSERT_EQ(::FilterSetClass(2), StatusOk);
    ExpectSelected(-1, "{a}");

    EXPECT_EQ(::UninstallFiltersByClass(7), StatusOk);
    ExpectSelected(-1, "{a}");

    EXPECT_EQ(::UninstallFilters(), StatusOk);
    // {b} matched as well but went in the same call. The selection is resolved after the removals,
    // finds nothing and ends up empty instead of still naming {a}.
    ExpectSelected(-1, "");
}

TEST_F(UninstallTest, SelectionKeyThatCannotBeOpenedForReResolution) {
    Classes({{"{a}", 2}, {"{b}", 1}});
    ASSERT_EQ(::FilterSetClass(2), StatusNoMatchingFilter);  // designates nothing: re-resolution is due
    // Installed after the set-up, so the calls above run without faults and the failure falls
    // within the uninstall.
    test::ScopedFaultHost fault;
    // The condition singles out the selection key, which leaves the catalogue calls working. The
    // name is tested for null first, because building a std::string from a null pointer is
    // undefined.
    fault->FailWhen(test::HostOp::RegCreateKeyEx,
                    [](const char* name) { return name && std::string(name) == test::kSelectionPath; });
    // {a} is already gone when the selection key fails to open. The error reports the
    // re-resolution, and the removal is not rolled back.
    EXPECT_EQ(::UninstallFiltersByClass(2), StatusRegistryError);
    EXPECT_EQ(DumpCatalogue(), "{b} FilterClass=1\n") << "the removals stand";
    EXPECT_EQ(fault->OpenKeys(), 0);
}

// ---- Start-up scan and audit -------------------------------------------------------

class StartUpTest : public test::StoppedLibraryTest {
protected:
    // Unlike the helper of the same name in MaintenanceTest, this returns the absolute path, the
    // form in which ZCFPath is recorded, so tests can put the result straight into an expected
    // dump.
    std::string Package(const std::string& path, const Members& members) {
        WriteVersionedPackage(path, members);
        return Absolute(path);
    }
};

// The tests themselves may be run from a folder of packages: a fixture's
// store comes with an empty working directory of its own, so a start in it
// installs nothing from there.
TEST(StoreFixture, StartsTheLibraryInAnEmptyDirectoryWhereverTheTestsRun) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    const test::ScopedWorkingDirectory downloads(std::filesystem::temp_directory_path().string() + "/zc-downloads-" +
                                                 std::to_string(getpid()));
    test::MakeDirectory(downloads.path() + "/Filters");
    // Stocks both places a start looks in, the working directory and its Filters folder. A start
    // that ran here would install {stray}, and the dump below would show it.
    for (const char* path : {"stray.zcf", "Filters/stray.zcf"})
        WriteVersionedPackage(downloads.path() + "/" + path, {{"s.zuf", "{stray}\nFilePath=\"s.bin\""}, {"s.bin", "S"}});
    {
        // The inner block bounds the life of the store: its destructor puts the working directory
        // back, which the last check depends on.
        test::ScopedStore store;
        EXPECT_NE(std::filesystem::current_path(), std::filesystem::path(downloads.path()));
        EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
        ASSERT_EQ(ZCInitialise(), StatusOk);
        EXPECT_EQ(DumpCatalogue(), "");
        EXPECT_EQ(ZCUninitialise(), StatusOk);
    }
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(downloads.path())) << "put back";
}

TEST_F(StartUpTest, InstallsTheWorkingDirectoryFirstThenFilters) {
    test::MakeDirectory(work() + "/Filters");
    // Both packages describe {s}. Whichever is installed later supplies the entry, so From="b" in
    // the dump proves that Filters came second. ZCFPath and FilePath change along with it, so the
    // entry does not mix two packages.
    const std::string a = Package("a.zcf", {{"a.zuf", "{a}\nFilePath=\"a.bin\"\n{s}\nFrom=\"a\"\nFilePath=\"a.bin\""},
                                            {"a.bin", "A"}});
    const std::string b = Package("Filters/b.zcf", {{"b.zuf", "{b}\nFilePath=\"b.bin\"\n{s}\nFrom=\"b\"\nFilePath=\"b.bin\""},
                                                    {"b.bin", "B"}});
    ASSERT_EQ(ZCInitialise(), StatusOk);
    EXPECT_EQ(DumpCatalogue(), "{a} ZCFPath=\"" + a + "\" FilePath=\"a.bin\"\n" +
                                   "{b} ZCFPath=\"" + b + "\" FilePath=\"b.bin\"\n" +
                                   "{s} From=\"b\" ZCFPath=\"" + b + "\" FilePath=\"b.bin\"\n");
    EXPECT_EQ(std::filesystem::current_path().string(), work());
}

TEST_F(StartUpTest, AuditRemovesEntriesWhosePackageNoLongerServes) {
    // A start does not look in this folder, so packages here are installed by hand and are not
    // installed again by the second start. What is left of their entries is then the work of the
    // audit alone. good.zcf lies in the working directory and is picked up by the scan.
    test::MakeDirectory(work() + "/away");
    const std::string good = Package("good.zcf", {{"g.zuf", "{good}\nFilePath=\"g.bin\""}, {"g.bin", "G"}});
    Package("away/gone.zcf", {{"x.zuf", "{gone}\nFilePath=\"x.bin\""}, {"x.bin", "X"}});
    const std::string thin =
        Package("away/thin.zcf", {{"t.zuf", "{vanished}\nFilePath=\"t.bin\"\n{kept}\nFilePath=\"k.bin\""},
                                  {"t.bin", "T"}, {"k.bin", "K"}});
    Package("away/old.zcf", {{"o.zuf", "{old}\nFilePath=\"o.bin\""}, {"o.bin", "O"}});
    ASSERT_EQ(ZCInitialise(), StatusOk);
    for (const char* path : {"away/gone.zcf", "away/thin.zcf", "away/old.zcf"})
        ASSERT_EQ(::InstallFilters(path, nullptr, 1), StatusOk) << path;
    ASSERT_EQ(ZCUninitialise(), StatusOk);

    // Entries no description could have made usable, written by hand.
    PutValue(RootLocalMachine(), Entry("{nofile}"), "ZCFPath", Sz(good));
    PutValue(RootLocalMachine(), Entry("{dword}"), "ZCFPath", Sz(good));
    PutValue(RootLocalMachine(), Entry("{dword}"), "FilePath", Dword(3));
    PutValue(RootLocalMachine(), Entry("{nopkg}"), "FilePath", Sz("g.bin"));
    // The right bytes under another type do not count.
    RawValue binary_member = Sz("g.bin");
    binary_member.type = kRegBinary;
    RawValue binary_package = Sz(good);
    binary_package.type = kRegBinary;
    PutValue(RootLocalMachine(), Entry("{binfile}"), "ZCFPath", Sz(good));
    PutValue(RootLocalMachine(), Entry("{binfile}"), "FilePath", binary_member);
    PutValue(RootLocalMachine(), Entry("{binpkg}"), "ZCFPath", binary_package);
    PutValue(RootLocalMachine(), Entry("{binpkg}"), "FilePath", Sz("g.bin"));
    PutValue(RootLocalMachine(), Entry("{toolong}"), "ZCFPath", Sz(good + std::string(300, '/')));
    PutValue(RootLocalMachine(), Entry("{toolong}"), "FilePath", Sz("g.bin"));
    // 260 bytes without a terminating zero: a string value in the registry need not end in one, so
    // a reader must not count on finding it.
    PutValue(RootLocalMachine(), Entry("{unterminated}"), "ZCFPath", RawValue{kRegSz, std::vector<uint8_t>(260, 'u')});
    PutValue(RootLocalMachine(), Entry("{unterminated}"), "FilePath", Sz("g.bin"));
    PutValue(RootLocalMachine(), Entry("{handmade}"), "ZCFPath", Sz(good));
    // This one is kept: the package holds "g.bin", and member names are compared without regard to
    // case.
    PutValue(RootLocalMachine(), Entry("{handmade}"), "FilePath", Sz("G.BIN"));
    // It has neither a package nor a member name, yet it survives. The audit leaves names of this
    // length alone, as the uninstall walks do.
    PutValue(RootLocalMachine(), Entry(kLongName), "FilterClass", Dword(2));

    std::filesystem::remove("away/gone.zcf");
    // The audit goes by the data member, not by the description. {vanished} is still described but
    // t.bin is gone, so it is removed; {kept} is no longer described but k.bin is there, so it
    // stays. old.zcf below still holds o.bin, but its version 2.0 rules it out.
    Package("away/thin.zcf", {{"t.zuf", "{vanished}\nFilePath=\"t.bin\""}, {"k.bin", "K"}});
    WritePackage("away/old.zcf", {{"Version.txt", "2.0"}, {"o.bin", "O"}});

    ASSERT_EQ(ZCInitialise(), StatusOk);
    EXPECT_EQ(DumpCatalogue(), "{good} ZCFPath=\"" + good + "\" FilePath=\"g.bin\"\n" +
                                   "{handmade} ZCFPath=\"" + good + "\" FilePath=\"G.BIN\"\n" +
                                   "{kept} ZCFPath=\"" + thin + "\" FilePath=\"k.bin\"\n" + kLongName +
                                   " FilterClass=2\n");
}

TEST_F(StartUpTest, AuditReResolvesASelectionWhoseEntryWent) {
    test::MakeDirectory(work() + "/away");
    Package("away/first.zcf", {{"1.zuf", MatchingEntry("{a}", "a.bin")}, {"a.bin", "A"}});
    Package("second.zcf", {{"2.zuf", MatchingEntry("{b}", "b.bin")}, {"b.bin", "B"}});
    ASSERT_EQ(ZCInitialise(), StatusOk);
    ASSERT_EQ(::InstallFilters("away/first.zcf", nullptr, 1), StatusOk);
    ASSERT_EQ(::FilterSetClass(2), StatusOk);
    // Both entries match, and the test needs {a} to be the one chosen. With {b} selected from the
    // start, the second start would have nothing to re-resolve.
    ASSERT_EQ(Selection("FilterKey"), test::Field64("{a}"));
    ASSERT_EQ(ZCUninitialise(), StatusOk);

    std::filesystem::remove("away/first.zcf");
    ASSERT_EQ(ZCInitialise(), StatusOk);
    EXPECT_FALSE(KeyExists(RootLocalMachine(), Entry("{a}")));
    // The entry is dropped and the selection moves on within the same start, so a caller does not
    // have to set anything again to get {b}.
    EXPECT_EQ(Selection("FilterKey"), test::Field64("{b}"));
    EXPECT_EQ(Selection("FilterHandle"), Dword(-1));
}

#if !defined(_WIN32)
TEST_F(StartUpTest, WithoutWriteAccessToTheMachineRootStartsAndChangesNothing) {
    // Only root can change the owner of files to another user and start a process as that user, so
    // the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";

    // What a start with write access would change: an entry whose package is
    // gone, and a package in the working directory.
    PutValue(RootLocalMachine(), Entry("{gone}"), "ZCFPath", Sz(Absolute("gone.zcf")));
    PutValue(RootLocalMachine(), Entry("{gone}"), "FilePath", Sz("g.bin"));
    Package("new.zcf", {{"n.zuf", "{new}\nFilePath=\"n.bin\""}, {"n.bin", "N"}});
    const std::string before = DumpCatalogue();

    // The user's store (and the lock files beside it) become that user's; the
    // machine's store stays root's, readable by everyone.
    namespace fs = std::filesystem;
    ASSERT_EQ(chown(store_.dir().c_str(), 65534, 65534), 0);
    for (const fs::directory_entry& file : fs::directory_iterator(store_.dir())) {
        // rfind with position 0 tests for a prefix. It spares every file of the machine's store,
        // including companions that share its name, and those have to stay root's for the write to
        // be refused.
        if (file.path().filename().string().rfind("machine.", 0) == 0) continue;
        ASSERT_EQ(chown(file.path().c_str(), 65534, 65534), 0) << file.path();
    }

    // A process of the user 65534 cannot write the catalogue, and starts.
    test::Peer::Options options;
    options.uid = 65534;
    // Puts the peer where new.zcf lies. From another directory the scan would not meet the
    // package, and an unchanged catalogue would prove nothing about access.
    options.cwd = work();
    // A separate process takes on the other user, so this one stays root and can still read and
    // clean up the store. The first command checks the premise: creating the key must be denied,
    // or the unchanged dump at the end would say little.
    test::Peer user(test::Peer::PeerPath(),
                    {"try-create-key", "HKLM", kCatalogueKeyPath, "start-library", "stop-library"}, options);
    EXPECT_TRUE(user.Expect("result " + std::to_string(kErrorAccessDenied))) << "the machine store is writable";
    EXPECT_TRUE(user.Expect("started 0"));
    EXPECT_TRUE(user.Expect("stopped 0"));
    const test::Peer::Exit exit = user.Wait();
    EXPECT_TRUE(exit.exited && exit.code == 0) << "exit " << exit.code << " (125: could not become the user)";
    EXPECT_EQ(DumpCatalogue(), before);
}
#endif  // !_WIN32

}  // namespace
}  // namespace zc
