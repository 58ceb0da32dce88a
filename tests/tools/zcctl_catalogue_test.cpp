// SPDX-License-Identifier: MIT
// zcctl install, uninstall and list.
#include "zcctl_fixture.h"

namespace zc::test {
namespace {

using nlohmann::json;

// Runs the zcctl program against a store and checks three things after a command: its exit code,
// its text or JSON output, and the catalogue keys it left under RootLocalMachine. Packages are
// first written into the test's directory by helpers from the fixture, then named on the command
// line by relative path, while the expected messages hold the absolute one. Install passes through
// two gates, zcctl's own check and then the library, and the tests tell them apart by which of the
// two answers. Steps within a test build on the catalogue left by the step before, so their order
// matters.
class ZcctlCatalogue : public ZcctlTest {};

TEST_F(ZcctlCatalogue, InstallRecordsAbsolutePathsAndListShowsEveryValue) {
    Package("a.zcf", {"{A}", "{B}"});
    MakeDirectory(Path("sub"));
    Package("sub/b.zcf", {"{C}"}, "Studio");

    ProcessResult r = Zcctl({"install", "a.zcf", "sub/../sub/b.zcf"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    // The second argument, sub/../sub/b.zcf, must come out as sub/b.zcf, so the recorded path is
    // normalised as well as made absolute. The counts also cover both wordings: 2 entries for {A}
    // and {B}, 1 entry for {C}.
    EXPECT_EQ(r.out, "installed " + Path("a.zcf") + ": 2 entries from it in the catalogue\ninstalled " +
                         Path("sub/b.zcf") + ": 1 entry from it in the catalogue\n");

    r = Zcctl({"list", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    const json entries = JsonOf(r)["entries"];
    ASSERT_EQ(entries.size(), 3u);
    // Whole objects are compared, so a value too many fails as surely as a wrong one. That is how
    // this shows that no room value is stored for {C}.
    EXPECT_EQ(entries[2], (json{{"key", "{C}"},
                                {"values", {{"FilterClass", 2},
                                            {"SampleRate", 48000},
                                            {"SpeakerModel", "Studio"},
                                            {"EffectID", 0},
                                            {"ZCFPath", Path("sub/b.zcf")},
                                            {"FilePath", "{C}.bin"}}}}));
    // EffectID counts within a package: {A} and {B} from a.zcf get 0 and 1, and {C}, first in
    // sub/b.zcf, starts at 0 again.
    EXPECT_EQ(entries[1]["values"]["EffectID"], 1);

    r = Zcctl({"list"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "KEY  CLASS  RATE   SPEAKER   EFFECT  ROOM  DATA     PACKAGE");
    // The dash stands for the room value that {C} does not have. Columns are padded to their
    // widest cell plus two spaces, so RATE takes seven characters because of the five digits of
    // 48000.
    EXPECT_NE(r.out.find("{C}  2      48000  Studio    0       -     {C}.bin  " + Path("sub/b.zcf") + "\n"),
              std::string::npos)
        << r.out;

    r = Zcctl({"list", "--long"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_NE(r.out.find("{B}\n    FilterClass   2\n"), std::string::npos) << r.out;
}

TEST_F(ZcctlCatalogue, InstallReportsEachFailedPackageAndInstallsTheOthers) {
    Package("good.zcf", {"{G}"});
    WriteText(Path("text.zcf"), "not a zip archive");
    WriteValidPackage(Path("broken.zcf"), {{"d.zuf", "{X}\nFilterClass = 2\nRate : 48000\n"}});
    // Built with PackageBuilder directly and not with WriteValidPackage, so that it opens as an
    // archive but fails with the version mismatch, status 33.
    PackageBuilder().Add("d.zuf", "{V}\nA=1\n").Write(Path("unversioned.zcf"));

    const ProcessResult r = Zcctl({"install", "missing.zcf", "text.zcf", "broken.zcf", "unversioned.zcf", "good.zcf", "--json"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    const json packages = JsonOf(r)["packages"];
    ASSERT_EQ(packages.size(), 5u);
    // What the library refuses whole it answers itself; the bad description
    // zcctl's check refuses before the library installs what comes before it.
    const json expected[] = {30, 30, nullptr, 33, 0};
    // The results keep the order of the arguments. The null at index 2 means that broken.zcf has
    // no library status at all, because zcctl stopped it first; its reason is in "refused"
    // instead.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(packages[i]["status"], expected[i]) << packages[i];
    EXPECT_EQ(packages[0]["status_name"], "StatusPackageOpenFailed");
    EXPECT_EQ(packages[2]["refused"], "zcctl check finds errors in it");
    EXPECT_EQ(packages[3]["status_name"], "StatusPackageVersionMismatch");
    EXPECT_EQ(packages[4]["entries"], json::array({"{G}"}));
    EXPECT_NE(r.err.find("  error: d.zuf: line 3: value name not followed by '='"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("install " + Path("broken.zcf") +
                         ": not installed: zcctl check finds errors in it (--force installs it anyway)"),
              std::string::npos)
        << r.err;
    // Neither {X} nor {V} may leave a key behind, and good.zcf, named last, must still get its
    // entry after four failures.
    EXPECT_EQ(SubkeyNames(RootLocalMachine(), kCataloguePath), std::vector<std::string>{"{G}"});

    // Forced, the library's own answer and where to look.
    const ProcessResult forced = Zcctl({"install", "--force", "broken.zcf"});
    // Forcing skips zcctl's check and not the library's, so the same package still fails, now with
    // status 31.
    EXPECT_EQ(forced.exit_code, kExitFailure) << Show(forced);
    EXPECT_NE(forced.err.find("install " + Path("broken.zcf") +
                              ": StatusDescriptionError (31): a filter description is malformed"),
              std::string::npos)
        << forced.err;
    EXPECT_NE(forced.err.find("zcctl check " + Path("broken.zcf") + " shows the line"), std::string::npos)
        << forced.err;
}

// The library installs an entry whose data member is missing; zcctl's check
// calls that an error, so zcctl does not, unless forced.
TEST_F(ZcctlCatalogue, InstallRefusesWhatCheckCallsAnErrorUnlessForced) {
    WriteValidPackage(Path("p.zcf"), {{"filters.zuf", Description({"{M}"})}});  // no {M}.bin
    ProcessResult r = Zcctl({"install", "p.zcf"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("data member \"{M}.bin\" cannot be read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not installed: zcctl check finds errors in it"), std::string::npos) << r.err;
    // Checked before the forced run, so that the {M} found afterwards can only come from that run.
    EXPECT_TRUE(SubkeyNames(RootLocalMachine(), kCataloguePath).empty());

    r = Zcctl({"install", "--force", "p.zcf"});
    EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(SubkeyNames(RootLocalMachine(), kCataloguePath), std::vector<std::string>{"{M}"});
}

// The same path and key are packaged twice with different speaker names, which makes the stored
// SpeakerModel show whether an install wrote over the entry. The order matters: --keep has to be
// tried while "Old" is still stored, since the plain install after it replaces the value.
TEST_F(ZcctlCatalogue, KeepLeavesInstalledEntriesAsTheyAre) {
    Package("p.zcf", {"{K}"}, "Old");
    ASSERT_EQ(Zcctl({"install", "p.zcf"}).exit_code, kExitOk);
    Package("p.zcf", {"{K}"}, "New");

    ASSERT_EQ(Zcctl({"install", "--keep", "p.zcf"}).exit_code, kExitOk);
    EXPECT_EQ(GetValue(RootLocalMachine(), kCataloguePath + "\\{K}", "SpeakerModel"), Sz("Old"));
    ASSERT_EQ(Zcctl({"install", "p.zcf"}).exit_code, kExitOk);
    EXPECT_EQ(GetValue(RootLocalMachine(), kCataloguePath + "\\{K}", "SpeakerModel"), Sz("New"));
}

TEST_F(ZcctlCatalogue, UninstallByClassThenAll) {
    Package("two.zcf", {"{A}", "{B}"});
    // The description is written by hand to get class 1, because the entries that Package makes
    // are of class 2. Without {Z}, removing by class could not be told from removing everything.
    WriteValidPackage(Path("one.zcf"), {{"d.zuf", "{Z}\nFilterClass = 1\nFilePath = \"z.bin\"\n"}},
                      {{"z.bin", TinyWave("z")}});
    ASSERT_EQ(Zcctl({"install", "two.zcf", "one.zcf"}).exit_code, kExitOk);

    ProcessResult r = Zcctl({"uninstall", "--class", "2"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(r.out, "removed 2 entries; 1 entry left in the catalogue\n");
    // The store is read directly, so the counts in the message are checked against the keys really
    // left.
    EXPECT_EQ(SubkeyNames(RootLocalMachine(), kCataloguePath), std::vector<std::string>{"{Z}"});

    r = Zcctl({"uninstall", "--all"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(r.out, "removed 1 entry; 0 entries left in the catalogue\n");
    EXPECT_EQ(Zcctl({"list"}).out, "the catalogue is empty\n");

    // Exactly one way of choosing is required: neither option, both together, and a class that is
    // not a number are all usage errors, not failures of the command.
    EXPECT_EQ(Zcctl({"uninstall"}).exit_code, kExitUsage);
    EXPECT_EQ(Zcctl({"uninstall", "--all", "--class", "2"}).exit_code, kExitUsage);
    EXPECT_EQ(Zcctl({"uninstall", "--class", "two"}).exit_code, kExitUsage);
}

TEST_F(ZcctlCatalogue, UninstallReportsAnEntryItCannotOpen) {
    // A name too long for the library's walks: UninstallFilters passes it
    // over and answers StatusKeyOpenFailed when it is the last one tried.
    CreateKey(RootLocalMachine(), kCataloguePath + "\\{" + std::string(70, 'l') + "}");
    // The key's name is 72 characters long, 70 letters and two braces. As it is the sole entry, it
    // is also the last one tried, which is what makes the status come back.
    const ProcessResult r = Zcctl({"uninstall", "--all"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    // The entry that could not be opened is still counted as left, so the message does not suggest
    // an empty catalogue.
    EXPECT_NE(r.err.find("uninstall: StatusKeyOpenFailed (102): a registry key could not be opened (0 entries removed, "
                         "1 entry left)"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace zc::test
