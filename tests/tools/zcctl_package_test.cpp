// SPDX-License-Identifier: MIT
// zcctl pack, check and request: a package built by the tool installs, and
// the engine side receives exactly its bytes.
#include <filesystem>
#include <random>

#include "package/package_reader.h"
#include "sha256.h"
#if ZCCTL_HAVE_ENGINE
#include "dsp/wave.h"
#endif
#include "zcctl_fixture.h"
#include "zurocontrol.h"

namespace zc::test {
namespace {

using nlohmann::json;

// Runs the zcctl tool and compares its exit code, text or JSON output and the files it leaves with
// what the package library itself does. Most tests write descriptions and data files into a
// working directory, build a package by pack or by the fixture's helpers, then hand it to check,
// install or request. State lives outside the test object: an installed package stays in the
// registry catalogue, and later set and request runs work from it, so install comes first, then
// set, then request. Members are read back through the library's own reader rather than through
// the tool, so pack is not judged by its own output.
class ZcctlPackage : public ZcctlTest {
protected:
    // Bytes of every value, zero bytes included, in no pattern.
    static std::string Noise(size_t size, unsigned seed) {
        // A fixed seed makes the bytes the same on each run, so a failure can be repeated. The
        // cast in the loop keeps the low eight bits of each 32-bit draw.
        std::mt19937 random(seed);
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        return bytes;
    }

    // Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value. A
    // failed read is therefore recorded and, when no data came back, an empty string goes to the
    // caller's own comparison.
    std::string Member(const std::string& package, const std::string& name) {
        MemberBuffer data;
        uint32_t length = 0;
        EXPECT_EQ(ExtractPackageMember(package.c_str(), name.c_str(), &data, &length), StatusOk) << name;
        // The length is passed explicitly because the data may hold zero bytes; building from the
        // pointer alone would stop at the first one.
        return data ? std::string(reinterpret_cast<const char*>(data.get()), length) : std::string();
    }
};

TEST_F(ZcctlPackage, PackedPackageInstallsAndDeliversItsExactBytes) {
    // Zero bytes after the file are the member's too.
    const std::string filter = TinyWave(Noise(50000, 1)) + std::string(3, '\0');
    WriteText(Path("room.fir"), filter);
    WriteText(Path("room.zuf"),
              "{R}\nFilterClass = 2\nSampleRate = 44100\nSpeakerModel = \"HD 600\"\nEffectID = 5\n"
              "FilePath = \"room.fir\"\n");

    ProcessResult r = Zcctl({"pack", "out.zcf", "room.zuf", "--data", "room.fir"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(r.out, "wrote " + Path("out.zcf") + ": 1 description, 1 data file, 1 entry\n");
    EXPECT_EQ(Member(Path("out.zcf"), "Version.txt"), "1.0");
    EXPECT_EQ(Member(Path("out.zcf"), "room.zuf"), ReadText(Path("room.zuf")));
    EXPECT_EQ(Member(Path("out.zcf"), "room.fir"), filter);

    ASSERT_EQ(Zcctl({"install", "out.zcf"}).exit_code, kExitOk);
    // These three may answer that nothing matches yet, since the selection is only partly set, so
    // only outright failure stops the test. The values repeat the description above: rate 44100,
    // speaker HD 600, effect 5.
    for (const std::vector<std::string>& set : std::vector<std::vector<std::string>>{
             {"set", "rate", "44100"}, {"set", "speaker", "HD 600"}, {"set", "effect", "5"}})
        ASSERT_NE(Zcctl(set).exit_code, kExitFailure);
    // Class 2 comes last, when rate, speaker and effect already agree with {R}. Now a match is
    // required, so the exit code must be exactly kExitOk.
    ASSERT_EQ(Zcctl({"set", "class", "2"}).exit_code, kExitOk);

    r = Zcctl({"request", "--output", "got.fir", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(ReadText(Path("got.fir")), filter);
    const json j = JsonOf(r);
    EXPECT_EQ(j["source"], "installed");
    EXPECT_EQ(j["key"], "{R}");
    EXPECT_EQ(j["bytes"], filter.size());
    // The hash is computed here from the bytes that were packed, so it checks what was delivered
    // independently of the output file compared above.
    EXPECT_EQ(j["sha256"], zcctl::Sha256Hex(filter.data(), filter.size()));
    EXPECT_EQ(j["matches_member"], true);
    EXPECT_EQ(j["package"], Path("out.zcf"));
    EXPECT_EQ(j["member"], "room.fir");
}

TEST_F(ZcctlPackage, RequestShowsABuiltInFilterAndWritesNoFileForIt) {
    ASSERT_EQ(Zcctl({"set", "room", "2"}).exit_code, kExitOk);
    ProcessResult r = Zcctl({"request"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(r.out, "built-in filter 2\n");
    r = Zcctl({"request", "--json"});
    EXPECT_EQ(JsonOf(r), json::parse(R"({"source": "builtin", "handle": 2, "flags": 1})"));

    // A built-in filter is delivered as a handle without bytes, so asking for a file is an error
    // even though the plain request above succeeded. The output must not be left behind as an
    // empty file.
    r = Zcctl({"request", "--output", "f.bin"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("built-in filter 2, which has no bytes"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("f.bin")));
}

TEST_F(ZcctlPackage, RequestNamesTheStatusWhenNothingCanBeDelivered) {
    // With nothing installed, class 2 has no entry to match. The set command reports that with its
    // own exit code, while the request that follows is a plain failure.
    ASSERT_EQ(Zcctl({"set", "class", "2"}).exit_code, kExitNoMatch);
    ProcessResult r = Zcctl({"request"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("request (no filter is selected): StatusRegistryError (20)"), std::string::npos) << r.err;

    // The package went away after it was installed.
    Package("gone.zcf", {"{G}"});
    ASSERT_EQ(Zcctl({"install", "gone.zcf"}).exit_code, kExitOk);
    // kExitOk here shows that {G} was matched while its package still existed, so the later
    // failure comes from removing the file and not from a selection that never worked.
    ASSERT_EQ(Zcctl({"set", "speaker", "HD 600"}).exit_code, kExitOk);
    std::filesystem::remove(Path("gone.zcf"));
    // The start's audit removes the entry of a package that is gone, and with
    // it what the selection designated.
    r = Zcctl({"request"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("request (no filter is selected): StatusRegistryError (20)"), std::string::npos) << r.err;
    // An empty catalogue shows that the entry itself was removed, not merely that the request
    // failed.
    EXPECT_EQ(SubkeyNames(RootLocalMachine(), kCataloguePath), std::vector<std::string>{});
}

TEST_F(ZcctlPackage, PackRefusesWhatTheInstallerWouldNotRead) {
    WriteText(Path("room.txt"), "{A}\n");
    WriteText(Path("a.zuf"), "{A}\nFilePath = \"x.bin\"\n");
    MakeDirectory(Path("other"));
    // The directory does not keep the two apart: other/A.ZUF would be stored as A.ZUF, which
    // differs from a.zuf only in case.
    WriteText(Path("other/A.ZUF"), "{B}\n");
    WriteText(Path("x.bin"), "x");
    WriteText(Path("version.txt"), "2.0");
    // The last two cases are a description file that does not exist and a command with no
    // description at all. Each is a usage error, distinct from the kExitFailure given when a
    // readable description has bad content.
    const std::vector<std::vector<std::string>> refused = {
        {"pack", "p.zcf", "room.txt"},                              // not a description name
        {"pack", "p.zcf", "a.zuf", "other/A.ZUF"},                  // same member name, another case
        {"pack", "p.zcf", "a.zuf", "--data", "x.bin", "version.txt"},  // would hide the version member
        {"pack", "p.zcf", "missing.zuf"},
        {"pack", "p.zcf"},
    };
    for (const auto& args : refused) {
        const ProcessResult r = Zcctl(args);
        EXPECT_EQ(r.exit_code, kExitUsage) << Show(r);
        // Checked after each case, so an output left by one refusal is not blamed on a later one.
        EXPECT_FALSE(std::filesystem::exists(Path("p.zcf")));
    }
}

TEST_F(ZcctlPackage, PackWritesNothingThatCheckRejectsUnlessForced) {
    WriteText(Path("bad.zuf"), "{A}\nFilterClass = 2\n\nSampleRate : 48000\n");
    // An existing output lets the test tell a refusal that leaves the old file alone from one that
    // truncates or deletes it first.
    WriteText(Path("p.zcf"), "earlier contents");
    ProcessResult r = Zcctl({"pack", "p.zcf", "bad.zuf"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("error: bad.zuf: line 4: value name not followed by '='"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not written"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(Path("p.zcf")), "earlier contents") << "OUTPUT untouched";
    // The two entries are bad.zuf and p.zcf. A temporary file left by the refused pack would make
    // it three, so a new file written to this directory earlier in the test must be added to the
    // count.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work()), {}), 2) << "no temporary file left";

    r = Zcctl({"pack", "p.zcf", "bad.zuf", "--force"});
    EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(Member(Path("p.zcf"), "bad.zuf"), ReadText(Path("bad.zuf")));
}

TEST_F(ZcctlPackage, CheckNamesTheMemberTheLineAndWhatIsWrong) {
    WriteValidPackage(Path("p.zcf"),
                      {{"good.zuf", Description({"{G}"})},
                       {"dir/bad.zuf", "# remarks\n# more\n{B}\nFilterClass = 2\nSampleRate = 48000\n\nEffectID 0\n"}},
                      {{"{G}.bin", TinyWave("g")}});
    ProcessResult r = Zcctl({"check", "p.zcf"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.out.find(Path("p.zcf") + ": error (1 error)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  error: dir/bad.zuf: line 7: value name not followed by '='\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  installing it would return StatusDescriptionError (31)"), std::string::npos) << r.out;

    r = Zcctl({"check", "p.zcf", "--json"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    const json p = JsonOf(r)["packages"][0];
    EXPECT_EQ(p["ok"], false);
    EXPECT_EQ(p["status"], 31);
    EXPECT_EQ(p["descriptions"][0]["status"], 0);
    EXPECT_EQ(p["descriptions"][1], (json{{"member", "dir/bad.zuf"},
                                          {"status", 31},
                                          {"status_name", "StatusDescriptionError"},
                                          {"error", {{"line", 7}, {"message", "value name not followed by '='"}}}}));
    ASSERT_EQ(p["entries"].size(), 1u) << "the abandoned entry is gone";
    EXPECT_EQ(p["entries"][0]["key"], "{G}");
    // Without the engine the tool cannot judge playability, so the expected value is JSON null
    // rather than an object with ok set to false.
    const json plays =
#if ZCCTL_HAVE_ENGINE
        json{{"ok", true}, {"channels", 1}, {"frames", 1}, {"rate", 48000}};
#else
        nullptr;
#endif
    EXPECT_EQ(p["entries"][0]["data"], (json{{"member", "{G}.bin"}, {"status", 0}, {"size", 46}, {"plays", plays}}));
}

// Entries that install but that the library could not use, or never selects.
TEST_F(ZcctlPackage, CheckFindsEntriesTheLibraryCannotUse) {
    // The error flag picks both the expected prefix and the exit code: an error makes check fail,
    // a warning leaves kExitOk. In the long-name case 64 letters plus two braces make 66
    // characters, over the limit of 63. In the last case {C} points at a readable member, so its
    // only trouble is repeating the values of {B}.
    const struct {
        std::string description;
        bool error;
        std::string says;
    } cases[] = {
        {"{A}\nFilterClass = 2\n", true, "no FilePath line"},
        {"{A}\nfilepath = \"a.bin\"\n", true, "not spelled exactly FilePath"},
        {"{A}\nFilePath = 7\n", true, "FilePath is not quoted"},
        {"{A}\nFilePath = \"absent.bin\"\n", true,
         "data member \"absent.bin\" cannot be read: StatusPackageReadError (32)"},
        {"{A\\B}\nFilePath = \"a.bin\"\n", true, "the backslash makes the registry create \"{A\""},
        {"{" + std::string(64, 'k') + "}\nFilePath = \"a.bin\"\n", true, "entries over 63 can be neither selected"},
        {"{A}\nFilterClass = 1\nFilePath = \"a.bin\"\n", false, "FilterClass is not the number 2"},
        {"{A}\nFilterClass = 2\nSampleRate = \"48000\"\nFilePath = \"a.bin\"\n", false, "SampleRate is not a number"},
        {"{A}\nFilterClass = 2\nSampleRate = 48000\nEffectID = 0\nFilePath = \"a.bin\"\n", false, "no SpeakerModel value"},
        {Description({"{A}", "{B}"}) + "{C}\nFilterClass = 2\nSampleRate = 48000\nSpeakerModel = \"HD 600\"\n"
                                        "EffectID = 1\nFilePath = \"{A}.bin\"\n",
         false, "same class, rate, speaker model and effect as \"{B}\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The same three data members go into each package, so only absent.bin is missing and the
        // other cases are not disturbed by an unreadable file.
        WriteValidPackage(Path("p.zcf"), {{"d.zuf", c.description}},
                          {{"a.bin", TinyWave("a")}, {"{A}.bin", TinyWave("A")}, {"{B}.bin", TinyWave("B")}});
        const ProcessResult r = Zcctl({"check", "p.zcf"});
        EXPECT_EQ(r.exit_code, c.error ? kExitFailure : kExitOk) << Show(r);
        EXPECT_NE(r.out.find(std::string(c.error ? "  error: " : "  warning: ") + "d.zuf: line "), std::string::npos)
            << r.out;
        // Searches for the one finding under test, since a short description can draw other
        // findings as well.
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

// check says what install would answer, package by package.
TEST_F(ZcctlPackage, CheckPredictsTheStatusOfInstall) {
    // The last description decides the status: a bad one after a good one gives 31, the same two
    // in the other order give 0. A status of 0 therefore does not mean that each description was
    // accepted.
    const struct {
        const char* label;
        std::function<void(const std::string&)> write;
        int status;
    } cases[] = {
        {"valid", [](const std::string& p) { WriteValidPackage(p, {{"d.zuf", Description({"{A}"})}}, {{"{A}.bin", "a"}}); }, 0},
        {"no description", [](const std::string& p) { WriteValidPackage(p, {}, {{"x.bin", "x"}}); }, 0},
        {"last description bad",
         [](const std::string& p) { WriteValidPackage(p, {{"a.zuf", Description({"{A}"})}, {"b.zuf", "{B}\nX : 1"}}); }, 31},
        {"first description bad",
         [](const std::string& p) { WriteValidPackage(p, {{"b.zuf", "{B}\nX : 1"}, {"a.zuf", Description({"{A}"})}}); }, 0},
        {"entry that cannot be created", [](const std::string& p) { WriteValidPackage(p, {{"a.zuf", "{a\\\\b}\nA=1"}}); }, 20},
        {"version with a line end",
         [](const std::string& p) { PackageBuilder().AddVersion("1.0\n").Add("a.zuf", "{A}\nA=1").Write(p); }, 33},
        {"no version", [](const std::string& p) { PackageBuilder().Add("a.zuf", "{A}\nA=1").Write(p); }, 33},
        {"not a zip", [](const std::string& p) { WriteText(p, "PK but not really"); }, 30},
        {"member named .Zuf is not read",
         [](const std::string& p) { WriteValidPackage(p, {{"a.Zuf", "{A}\nX : 1"}}); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = Path(std::string(c.label) + ".zcf");
        c.write(path);
        const ProcessResult checked = Zcctl({"check", path, "--json"});
        // Forced, because zcctl would otherwise refuse a package in which check finds errors, and
        // the status compared would not be the library's. The "valid" case needs this where the
        // engine is built in, as its data member is the single letter a.
        const ProcessResult installed = Zcctl({"install", "--force", path, "--json"});
        ASSERT_NE(checked.exit_code, kExitUsage) << Show(checked);
        EXPECT_EQ(JsonOf(checked)["packages"][0]["status"], c.status) << Show(checked);
        EXPECT_EQ(JsonOf(installed)["packages"][0]["status"], c.status) << Show(installed);
        // Empties the catalogue so that entries from one case cannot affect the next. The result
        // is ignored because some cases install nothing.
        Zcctl({"uninstall", "--all"});
    }
}

#if ZCCTL_HAVE_ENGINE
// check says what the engine will do with each data member, and install and
// pack hold to it unless forced.
TEST_F(ZcctlPackage, CheckSaysWhichDataMembersTheEngineWillNotPlay) {
    const std::string good = TinyWave("good");
    std::string claims = TinyWave(std::string(300, 'x'));
    const size_t whole = claims.size();
    // The cut leaves the header as it was, so the size it states is now twice what the member
    // holds; both numbers appear in the expected message.
    claims.resize(whole / 2);  // the header claims all of it
    engine::Response loud;
    loud.rate = 48000;
    loud.channels = {std::vector<float>(256, 0.0f)};
    // Each sample is finite on its own, but at zero frequency they add up to 6e38, beyond the
    // largest 32-bit float of about 3.4e38. The fault thus lies in the gain, not in a malformed
    // file.
    loud.channels[0][0] = loud.channels[0][1] = 3e38f;
    // Float samples are needed here, as an integer format could not carry values this large.
    const std::vector<unsigned char> loud_wave = engine::EncodeWave(loud, engine::SampleFormat::kFloat32);
    const std::string description = Description({"{G}", "{C}", "{L}"});
    WriteValidPackage(Path("p.zcf"), {{"d.zuf", description}},
                      {{"{G}.bin", good},
                       {"{C}.bin", claims},
                       {"{L}.bin", std::string(loud_wave.begin(), loud_wave.end())}});

    ProcessResult r = Zcctl({"check", "p.zcf"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.out.find(Path("p.zcf") + ": error (2 errors)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{C}: data member \"{C}.bin\" will not play: truncated: the header claims " +
                         std::to_string(whole) + " bytes, the member holds " + std::to_string(whole / 2) + "\n"),
              std::string::npos)
        << r.out;
    // Only the start of the message is compared, so the test does not depend on the computed gain
    // figure.
    EXPECT_NE(r.out.find("{L}: data member \"{L}.bin\" will not play: the gain of channel 1 of 1 (mono) is at least +"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("data \"{G}.bin\" (52 bytes), plays 1 channel(s) of 4 frames at 48000 Hz"), std::string::npos)
        << r.out;

    r = Zcctl({"check", "p.zcf", "--json"});
    const json entries = JsonOf(r)["packages"][0]["entries"];
    ASSERT_EQ(entries.size(), 3u) << Show(r);
    EXPECT_EQ(entries[0]["data"]["plays"], (json{{"ok", true}, {"channels", 1}, {"frames", 4}, {"rate", 48000}}));
    EXPECT_EQ(entries[1]["data"]["plays"]["ok"], false);
    // rfind with position 0 can match only at the start, so this tests that the reason begins with
    // the text.
    EXPECT_EQ(entries[1]["data"]["plays"]["reason"].get<std::string>().rfind("truncated: the header claims ", 0), 0u);

    // The library's install takes it (it does not look into data members);
    // zcctl's does not, unless forced.
    r = Zcctl({"install", "p.zcf"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("will not play"), std::string::npos) << r.err;
    // Not even the playable {G} was installed: one bad data member holds back the whole package.
    EXPECT_TRUE(SubkeyNames(RootLocalMachine(), kCataloguePath).empty());
    r = Zcctl({"install", "--force", "p.zcf"});
    EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
    // Forcing installs the two unplayable entries along with {G}.
    EXPECT_EQ(SubkeyNames(RootLocalMachine(), kCataloguePath).size(), 3u);

    // Nor does pack call such a package good.
    WriteText(Path("d.zuf"), description);
    WriteText(Path("{G}.bin"), good);
    WriteText(Path("{C}.bin"), claims);
    // {L}.bin is left out, so the expected "will not play" has to come from the truncated {C}.bin.
    r = Zcctl({"pack", "q.zcf", "d.zuf", "--data", "{G}.bin", "{C}.bin"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("will not play"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("q.zcf")));
}
#endif

TEST_F(ZcctlPackage, CheckExplainsAWrongVersionMember) {
    // The version member must match byte for byte. The added carriage return and line feed make
    // five bytes, and the message shows them as \x0d\x0a so that the invisible difference can be
    // seen.
    PackageBuilder().AddVersion("1.0\r\n").Add("a.zuf", "{A}\n").Write(Path("v.zcf"));
    const ProcessResult r = Zcctl({"check", "v.zcf"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.out.find("error: Version.txt: Version.txt holds \"1.0\\x0d\\x0a\"; it must hold exactly the three bytes 1.0"),
              std::string::npos)
        << r.out;
}

TEST_F(ZcctlPackage, TheSamplePackagesPassCheck) {
    for (const char* name : {"studio", "headphones"}) {
        const std::string path = std::string(ZCCTL_EXAMPLES_DIR) + "/" + name + ".zcf";
        // GTEST_SKIP returns from the test, so one missing sample also ends the check of any that
        // follow.
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "sample packages not built";
        const ProcessResult r = Zcctl({"check", path});
        EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
        // Warnings do not change the exit code, so their absence has to be tested separately.
        EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace zc::test
