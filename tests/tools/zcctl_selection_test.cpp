// SPDX-License-Identifier: MIT
// zcctl status, get and set: the selection through the public exports, and
// the way the library is started for them.
#include <filesystem>

#include "zcctl_fixture.h"

namespace zc::test {
namespace {

using nlohmann::json;

// Runs status, get, set and list and checks their text, JSON and exit codes against the selection
// held in the store. Each command is a new process that starts the library again, so the selection
// passes from one to the next through the store alone, and sequences of set depend on their order.
// Some tests plant values directly with PutValue or read them back with Selection, which separates
// what is printed from what is stored. The last two tests concern the start itself: which packages
// it picks up, what it leaves behind and how its failure is reported.
class ZcctlSelection : public ZcctlTest {};

TEST_F(ZcctlSelection, StatusOfAFreshUserShowsTheDefaultsAndTheBuiltInFilterTheyDesignate) {
    const ProcessResult r = Zcctl({"status", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    // The start's audit finds nothing designated and resolves: room 1 at 48 kHz.
    EXPECT_EQ(JsonOf(r), json::parse(R"({"class": 1, "rate": 48000, "speaker": "", "room": 1, "effect": 0,
                                          "filter": {"kind": "builtin", "handle": 1},
                                          "valid": true, "catalogue_size": 0})"));

    // The first run has already stored the defaults, so this one begins with an existing selection
    // and must still show the same filter.
    const ProcessResult text = Zcctl({"status"});
    ASSERT_EQ(text.exit_code, kExitOk) << Show(text);
    EXPECT_EQ(text.out,
              "class      1 (built-in)\nrate       48000 Hz\nspeaker    \"\"\nroom       1\neffect     0\n"
              "filter     built-in filter 1\nvalid      yes\ncatalogue  0 entries\n");
}

TEST_F(ZcctlSelection, StatusNamesTheInstalledFilterWithItsPackageAndMember) {
    const std::string package = Package("p.zcf", {"{A}"});
    ASSERT_EQ(Zcctl({"install", package}).exit_code, kExitOk);
    // The entry's rate 48000 and effect 0 equal the defaults, which leaves speaker and class to
    // set. The speaker goes first because class 2 without a match would exit with 3.
    ASSERT_EQ(Zcctl({"set", "speaker", "HD 600"}).exit_code, kExitOk);
    ASSERT_EQ(Zcctl({"set", "class", "2"}).exit_code, kExitOk);

    const ProcessResult r = Zcctl({"status", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    const json j = JsonOf(r);
    EXPECT_EQ(j["filter"], (json{{"kind", "installed"}, {"key", "{A}"}, {"package", package}, {"member", "{A}.bin"}}));
    EXPECT_EQ(j["valid"], true);
    EXPECT_EQ(j["catalogue_size"], 1);
    EXPECT_EQ(j["class"], 2);
    EXPECT_EQ(j["speaker"], "HD 600");
}

TEST_F(ZcctlSelection, GetPrintsEachAttributeAsStored) {
    // Planted before the library has started for this user. Apart from the class, the values
    // differ from the defaults, so a get that printed defaults would fail. Room -7 designates no
    // built-in filter and must still be printed as stored.
    PutValue(RootCurrentUser(), kSelectionPath, "FilterClass", Dword(1));
    PutValue(RootCurrentUser(), kSelectionPath, "SampleRate", Dword(44100));
    PutValue(RootCurrentUser(), kSelectionPath, "SpeakerModel", Field64("Studio Monitor"));
    PutValue(RootCurrentUser(), kSelectionPath, "RoomID", Dword(-7));
    PutValue(RootCurrentUser(), kSelectionPath, "EffectID", Dword(3));
    const struct {
        const char* attribute;
        std::string text;
        json value;
    } cases[] = {
        {"class", "1", 1}, {"rate", "44100", 44100}, {"speaker", "Studio Monitor", "Studio Monitor"},
        {"room", "-7", -7}, {"effect", "3", 3}, {"ROOM", "-7", -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        ProcessResult r = Zcctl({"get", c.attribute});
        ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
        EXPECT_EQ(r.out, c.text + "\n");
        r = Zcctl({"get", c.attribute, "--json"});
        ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
        // The comparison includes the JSON type: numbers must arrive as numbers, and the speaker
        // as a string.
        EXPECT_EQ(JsonOf(r)["value"], c.value);
    }
    // An unknown attribute is a mistake in the command line, so it exits with 2 and not with 1.
    const ProcessResult bad = Zcctl({"get", "volume"});
    EXPECT_EQ(bad.exit_code, kExitUsage) << Show(bad);
}

// One step of a session: the command, its exit code, what stdout (or, for
// outcomes that are failures to a script, stderr) says.
struct Step {
    // At least three words, since the trace label reads the first three.
    std::vector<std::string> args;
    int exit_code;
    // Searched for as a part of the output. Where it ends in a line feed, nothing more may follow
    // on that line.
    std::string says;
};

TEST_F(ZcctlSelection, SetReportsChangedUnchangedAndNoMatchWithTheDocumentedExitCodes) {
    Package("p.zcf", {"{A}"});
    ASSERT_EQ(Zcctl({"install", "p.zcf"}).exit_code, kExitOk);
    // The steps form one chain and cannot be reordered. Room 9, for example, is set while class 2
    // has an installed filter selected, so the filter stays the same. The number is stored all the
    // same and shows its effect once class 1 returns, as built-in filter 9. Class 3 is refused in
    // between and must not disturb this.
    const Step steps[] = {
        {{"set", "room", "2"}, kExitOk, "room = 2: the selected filter changed, now built-in filter 2\n"},
        {{"set", "room", "2"}, kExitOk, "room = 2: the selected filter is unchanged, built-in filter 2\n"},
        // Just below the halfway point between 48000 and 44100 (46050): 44.1 kHz.
        {{"set", "rate", "46049"}, kExitOk, "rate = 46049: the selected filter changed, now built-in filter 5\n"},
        {{"set", "rate", "48000"}, kExitOk, "rate = 48000: the selected filter changed, now built-in filter 2\n"},
        {{"set", "class", "2"}, kExitNoMatch, "StatusNoMatchingFilter (40): no installed filter matches the selection"},
        {{"set", "class", "2"}, kExitNoMatch, "the value was stored, and no filter is selected"},
        {{"set", "speaker", "HD 600"}, kExitOk, "speaker = \"HD 600\": the selected filter changed, now installed filter {A}"},
        {{"set", "room", "9"}, kExitOk, "room = 9: the selected filter is unchanged, installed filter {A}"},
        {{"set", "class", "3"}, kExitFailure, "zcctl: set class 3: StatusRegistryError (20): "},
        {{"set", "class", "1"}, kExitOk, "class = 1: the selected filter changed, now built-in filter 9\n"},
        {{"set", "room", "-1"}, kExitOk, "room = -1: the selected filter changed, now none\n"},
        {{"set", "room", "12abc"}, kExitUsage, "is not a signed 32-bit decimal number"},
        {{"set", "effect", "2147483648"}, kExitUsage, "is not a signed 32-bit decimal number"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args[0] + " " + s.args[1] + " " + s.args[2]);
        const ProcessResult r = Zcctl(s.args);
        EXPECT_EQ(r.exit_code, s.exit_code) << Show(r);
        const std::string& where = s.exit_code == kExitOk ? r.out : r.err;
        EXPECT_NE(where.find(s.says), std::string::npos) << Show(r);
    }
    EXPECT_EQ(Selection("FilterClass"), Dword(1));
    // The last accepted room was -1, so "12abc" was not stored as 12. Likewise effect 2147483648,
    // one above the largest signed 32-bit number, must not wrap round, and the default 0 remains.
    EXPECT_EQ(Selection("RoomID"), Dword(-1)) << "refused numbers are not stored";
    EXPECT_EQ(Selection("EffectID"), Dword(0));
}

TEST_F(ZcctlSelection, SetJsonGivesTheStatusOfEveryOutcome) {
    ProcessResult r = Zcctl({"set", "room", "3", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(JsonOf(r), json::parse(R"({"attribute": "room", "value": 3, "status": 0, "status_name": "StatusOk",
                                          "outcome": "changed", "filter": {"kind": "builtin", "handle": 3}})"));
    // Status 41 comes with exit code 0: setting the same value again is a success, so a nonzero
    // status alone does not mean failure.
    r = Zcctl({"set", "room", "3", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(JsonOf(r)["status"], 41);
    EXPECT_EQ(JsonOf(r)["outcome"], "unchanged");
    // With nothing installed class 2 finds no filter. The exit code is 3, yet stdout still carries
    // a full JSON document.
    r = Zcctl({"set", "class", "2", "--json"});
    EXPECT_EQ(r.exit_code, kExitNoMatch) << Show(r);
    EXPECT_EQ(JsonOf(r)["status"], 40);
    EXPECT_EQ(JsonOf(r)["filter"]["kind"], "none");
}

TEST_F(ZcctlSelection, SetSpeakerCutsLongTextAndSaysSo) {
    // Seven characters over the limit of 63. The cut is a notice on stderr and no failure, and the
    // stored value must equal the first 63 characters.
    const std::string text(70, 's');
    const ProcessResult r = Zcctl({"set", "speaker", text});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_NE(r.err.find("cut to its first 63 characters"), std::string::npos) << r.err;
    EXPECT_EQ(Selection("SpeakerModel"), Field64(text.substr(0, 63)));
}

TEST_F(ZcctlSelection, StartsFromAnEmptyPrivateDirectoryUnlessAskedToScan) {
    // A folder of downloads: a package lies in the current directory and in
    // its Filters sub-directory.
    Package("downloaded.zcf", {"{D}"});
    MakeDirectory(Path("Filters"));
    Package("Filters/also.zcf", {"{F}"});
    // The scratch directory lies beside the working directory and starts empty. With TMPDIR
    // pointing there, anything the tool fails to remove can be seen.
    const std::string scratch = MakeDirectory(store_.dir() + "/scratch");
    RunOptions options;
    options.env = {{"TMPDIR", scratch}};

    // Even a plain get starts the library, and it does so with the downloads in its current
    // directory. The catalogue must stay empty.
    ProcessResult r = Zcctl({"get", "room"}, options);
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(SubkeyNames(RootLocalMachine(), kCataloguePath), std::vector<std::string>{}) << "nothing installed";
    EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "the private directory is removed again";

    // The same folder is now named explicitly, so the package in it and the one in Filters are
    // both installed.
    r = Zcctl({"list", "--json", "--scan", "."}, options);
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(SubkeyNames(RootLocalMachine(), kCataloguePath), (std::vector<std::string>{"{D}", "{F}"}));
    EXPECT_EQ(JsonOf(r)["entries"].size(), 2u);
    // The scan was given as ".", but the stored path is the full one, so the entry does not depend
    // on where a later command runs.
    EXPECT_EQ(GetValue(RootLocalMachine(), kCataloguePath + "\\{F}", "ZCFPath"), Sz(Path("Filters/also.zcf")));
}

TEST_F(ZcctlSelection, AFailedStartNamesTheStatus) {
    RunOptions options;
    // /dev/null is a device and not a directory, so nothing can be created below it, not even by
    // root.
    options.env = {{"ZC_REGISTRY_DIR", "/dev/null/store"}};  // a store that cannot exist
    const ProcessResult r = Zcctl({"status"}, options);
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(r.out, "");
    // Name, number and sentence.
    EXPECT_TRUE(IsStatusLine(r.err, "zcctl: starting the library: ")) << r.err;
}

}  // namespace
}  // namespace zc::test
