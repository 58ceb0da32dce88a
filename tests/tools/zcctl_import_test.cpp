// SPDX-License-Identifier: MIT
// zcctl import: packages made from response files hold one entry per rate,
// the files' own bytes where the rate is theirs, and refuse hostile input
// with a sentence and no file.
#if ZCCTL_HAVE_ENGINE
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "dsp/resample.h"
#include "dsp/wave.h"
#include "package/package_reader.h"
#include "support/hostile_archives.h"
#include "zcctl_fixture.h"
#include "zurocontrol.h"

namespace zc::test {
namespace {

using engine::EncodeWave;
using engine::Response;
using engine::Routing;
using engine::SampleFormat;
using nlohmann::json;

// A short decaying response per channel, each channel its own, its
// resonance peaking near +16 dB: well within the gain the engine plays.
Response Shaped(uint32_t rate, int channels, size_t frames = 256) {
    Response r;
    r.rate = rate;
    // The routing follows from the channel count. A count the engine has no routing for fails the
    // test here.
    EXPECT_TRUE(engine::RoutingOf(channels, &r.routing));
    r.channels.assign(static_cast<size_t>(channels), std::vector<float>(frames));
    // Channel c swings c + 1 times as fast as channel 0 under the same decay, so swapped or copied
    // channels show. At frame 10, channel 0 holds 0.25 * exp(-0.2) * cos(3), about -0.20, and
    // channel 1 about +0.20. The envelope sums to about 12.6, and half of that, 6.3, is the peak
    // gain near 16 dB.
    for (int c = 0; c < channels; ++c)
        for (size_t f = 0; f < frames; ++f)
            r.channels[static_cast<size_t>(c)][f] =
                static_cast<float>(0.25 * std::exp(-0.02 * static_cast<double>(f)) *
                                   std::cos(0.3 * static_cast<double>(f) * (c + 1)));
    return r;
}

// The default 32-bit float format stores the samples without rounding. The PCM formats round them,
// so a test that uses those compares with the decoded file and not with the Response it started
// from.
std::string Wave(const Response& r, SampleFormat format = SampleFormat::kFloat32) {
    const std::vector<unsigned char> bytes = EncodeWave(r, format);
    return std::string(bytes.begin(), bytes.end());
}

// The helpers read results through the package library and the engine's decoder, not through
// zcctl, so the tool is not checked against its own reading.
class ZcctlImport : public ZcctlTest {
protected:
    // Returns the member's bytes, with the length taken from the library because they may contain
    // zeros. A member that cannot be read fails the test and comes back as an empty string.
    std::string Member(const std::string& package, const std::string& name) {
        MemberBuffer data;
        uint32_t length = 0;
        EXPECT_EQ(ExtractPackageMember(package.c_str(), name.c_str(), &data, &length), StatusOk) << name;
        return data ? std::string(reinterpret_cast<const char*>(data.get()), length) : std::string();
    }

    // A decoding error fails the test with the decoder's reason but does not stop it, so the
    // caller goes on with whatever was filled in.
    Response Decoded(const std::string& bytes) {
        Response r;
        std::string why;
        EXPECT_TRUE(engine::DecodeWave(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &r, &why))
            << why;
        return r;
    }

    // Runs an import that must succeed and returns its JSON report. On any other exit code the
    // test has failed and the result is a null document.
    json Import(std::vector<std::string> args) {
        args.insert(args.begin(), "import");
        args.push_back("--json");
        const ProcessResult r = Zcctl(args);
        EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
        return r.exit_code == kExitOk ? JsonOf(r) : json();
    }
};

// Three layouts and sample formats go through the whole path: import at three rates, reading the
// members back, installing, and selecting each rate in turn.
TEST_F(ZcctlImport, EachRateGetsAnEntryTheFilesOwnRateKeepingItsBytes) {
    struct Case {
        const char* label;
        int channels;
        SampleFormat format;
        const char* file;
    };
    for (const Case& c : std::vector<Case>{{"mono 16-bit", 1, SampleFormat::kPcm16, "mono.wav"},
                                           {"stereo 24-bit", 2, SampleFormat::kPcm24, "stereo.wav"},
                                           {"true stereo float", 4, SampleFormat::kFloat32, "room.irs"}}) {
        SCOPED_TRACE(c.label);
        // 48000 Hz is the middle one of the three requested rates, so one entry is a plain copy,
        // one is converted down and one up.
        const Response given = Shaped(48000, c.channels);
        const std::string bytes = Wave(given, c.format);
        WriteText(Path(c.file), bytes);
        const json j =
            Import({"out.zcf", c.file, "--speaker", "HD 600", "--effect", "3", "--rates", "44100,48000,96000"});
        ASSERT_EQ(j["entries"].size(), 3u) << j.dump(2);

        for (const json& e : j["entries"]) {
            const std::string data = Member(Path("out.zcf"), e["member"]);
            const Response got = Decoded(data);
            EXPECT_EQ(got.rate, e["rate"]);
            EXPECT_EQ(got.channel_count(), c.channels);
            // The report must admit a conversion exactly where one took place, so only the 48000
            // Hz entry says false.
            EXPECT_EQ(e["resampled"], e["rate"] != 48000);
            if (e["rate"] == 48000) {
                EXPECT_EQ(data, bytes) << "the file's own rate is stored as the file";
            } else {
                // What the engine itself would make of the file at that rate.
                Response expected;
                std::string why;
                // The input is the decoded file and not the Response it was made from. After 16-
                // or 24-bit rounding the two differ, and the comparison below is exact.
                ASSERT_TRUE(engine::Resample(Decoded(bytes), e["rate"], &expected, &why)) << why;
                EXPECT_EQ(got.channels, expected.channels);
            }
        }

        // Installed, the catalogue holds one entry per rate and each rate
        // selects its own.
        ASSERT_EQ(Zcctl({"install", "out.zcf"}).exit_code, kExitOk);
        // These calls may end with kExitNoMatch: the value is stored, but until speaker, effect,
        // class and rate all agree no filter need match. Only kExitFailure would mean that the
        // selection was not written.
        ASSERT_NE(Zcctl({"set", "speaker", "HD 600"}).exit_code, kExitFailure);
        ASSERT_NE(Zcctl({"set", "effect", "3"}).exit_code, kExitFailure);
        ASSERT_NE(Zcctl({"set", "class", "2"}).exit_code, kExitFailure);
        for (const json& e : j["entries"]) {
            ASSERT_NE(Zcctl({"set", "rate", std::to_string(e["rate"].get<int>())}).exit_code, kExitFailure);
            // Only the rate changes between rounds, so the key reported here shows that the rate
            // alone picks the entry.
            const ProcessResult status = Zcctl({"status", "--json"});
            EXPECT_EQ(JsonOf(status)["filter"]["key"], e["key"]) << status.out;
        }
        // Empties the catalogue, so the next case, which uses the same speaker, effect and rates,
        // finds only its own entries.
        ASSERT_EQ(Zcctl({"uninstall", "--all"}).exit_code, kExitOk);
    }
}

// The sides differ in length and in sample format but share a rate, which a pair must do.
TEST_F(ZcctlImport, ALeftRightPairBecomesOneStereoFilter) {
    Response left = Shaped(44100, 1, 300), right = Shaped(44100, 1, 200);
    // Both sides come from the same formula and would be equal over the first 200 frames. Left
    // starts at 0.25, so -0.5 here makes exchanged sides visible from the first sample.
    right.channels[0][0] = -0.5f;
    WriteText(Path("L.wav"), Wave(left, SampleFormat::kPcm16));
    WriteText(Path("R.wav"), Wave(right, SampleFormat::kPcm24));
    const json j = Import({"pair.zcf", "--left", "L.wav", "--right", "R.wav", "--speaker", "Pair", "--name",
                           "Measured pair"});
    // Two files but one entry: the pair is a single response, and without --rates it is stored at
    // its own rate only.
    ASSERT_EQ(j["entries"].size(), 1u);
    EXPECT_EQ(j["name"], "Measured pair");
    const Response got = Decoded(Member(Path("pair.zcf"), j["entries"][0]["member"]));
    ASSERT_EQ(got.channel_count(), 2);
    EXPECT_EQ(got.rate, 44100u);
    ASSERT_EQ(got.frames(), 300u) << "the shorter side is padded";
    // 16- and 24-bit samples are exact in the 32-bit float member.
    const Response l = Decoded(Wave(left, SampleFormat::kPcm16)), r = Decoded(Wave(right, SampleFormat::kPcm24));
    // Channel 0 is the left side. The comparison is with the decoded 16-bit file, because the
    // rounding happened when that file was written.
    EXPECT_EQ(got.channels[0], l.channels[0]);
    std::vector<float> padded = r.channels[0];
    // The 200 frames of the right side are followed by 100 of silence. The padding goes at the
    // end, so both sides still start together.
    padded.resize(300, 0.0f);
    EXPECT_EQ(got.channels[1], padded);
}

TEST_F(ZcctlImport, SeveralFilesAreOneFilterAtTheirRatesAndOtherRatesComeFromTheNearestAbove) {
    WriteText(Path("a44.wav"), Wave(Shaped(44100, 2)));
    WriteText(Path("a96.wav"), Wave(Shaped(96000, 2)));
    // 48000 lies between the two files and is made from the one at 96000. 192000 has no file above
    // it and falls back to the highest, again 96000. The rates are deliberately not in ascending
    // order.
    const json j = Import({"out.zcf", "a44.wav", "a96.wav", "--speaker", "S", "--rates", "44100,48000,192000,96000"});
    ASSERT_EQ(j["entries"].size(), 4u);
    const std::map<int, std::pair<std::string, bool>> expected = {
        {44100, {"a44.wav", false}},
        {48000, {"a96.wav", true}},
        {192000, {"a96.wav", true}},
        {96000, {"a96.wav", false}}};
    for (const json& e : j["entries"]) {
        // at() throws for a rate that was not asked for, so a surplus rate cannot pass unnoticed.
        const auto& [source, resampled] = expected.at(e["rate"].get<int>());
        EXPECT_EQ(e["source"], source) << e.dump();
        EXPECT_EQ(e["resampled"], resampled) << e.dump();
    }
    // Without --rates, the files' own.
    const json own = Import({"own.zcf", "a44.wav", "a96.wav", "--speaker", "S"});
    ASSERT_EQ(own["entries"].size(), 2u);
    EXPECT_EQ(own["entries"][0]["rate"], 44100);
    EXPECT_EQ(own["entries"][1]["rate"], 96000);
}

TEST_F(ZcctlImport, AppendKeepsWhatThePackageHeldAndAddsEntries) {
    WriteText(Path("a.wav"), Wave(Shaped(48000, 1)));
    // The old entry is HD 600 at 48000 Hz with effect 0. The import below shares speaker and rate,
    // so it needs another effect, or it would be refused as a filter that is already there.
    Package("base.zcf", {"{OLD}"});
    // The old members are read before the import, since the import rewrites this same file.
    const std::string old_description = Member(Path("base.zcf"), "filters.zuf");
    const std::string old_data = Member(Path("base.zcf"), "{OLD}.bin");

    const json j = Import({"base.zcf", "a.wav", "--speaker", "HD 600", "--effect", "7", "--append"});
    ASSERT_EQ(j["entries"].size(), 1u);
    EXPECT_EQ(Member(Path("base.zcf"), "filters.zuf"), old_description);
    EXPECT_EQ(Member(Path("base.zcf"), "{OLD}.bin"), old_data);
    ProcessResult check = Zcctl({"check", "--json", "base.zcf"});
    ASSERT_EQ(check.exit_code, kExitOk) << Show(check);
    const json entries = JsonOf(check)["packages"][0]["entries"];
    // The old entry must stay first and the new one follow it, so appending does not reorder what
    // the package held.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["key"], "{OLD}");
    EXPECT_EQ(entries[1]["key"], j["entries"][0]["key"]);

    // Appending the same again adds a second description and fresh member
    // names, never overwriting the first import's.
    const json again = Import({"base.zcf", "a.wav", "--speaker", "HD 600", "--effect", "8", "--append"});
    // The second import uses effect 8 because effect 7 is now taken. Its response is the same
    // file, so both data members must exist under different names and hold equal bytes.
    EXPECT_NE(again["description"], j["description"]);
    EXPECT_NE(again["entries"][0]["member"], j["entries"][0]["member"]);
    EXPECT_EQ(Member(Path("base.zcf"), j["entries"][0]["member"]),
              Member(Path("base.zcf"), again["entries"][0]["member"]));
}

// Each case is one command line that must fail with a given exit code and a given piece of text.
// Every input is made beforehand, so a case fails only for the reason in its label.
TEST_F(ZcctlImport, RefusesHostileInputWithASentenceAndWritesNothing) {
    const std::string mono = Wave(Shaped(48000, 1));
    WriteText(Path("mono.wav"), mono);
    WriteText(Path("mono44.wav"), Wave(Shaped(44100, 1)));
    // A shorter response at the same rate as mono.wav: different content, but the two still
    // compete for the one entry at 48000 Hz.
    WriteText(Path("mono48b.wav"), Wave(Shaped(48000, 1, 10)));
    WriteText(Path("stereo.wav"), Wave(Shaped(48000, 2)));
    WriteText(Path("empty.wav"), "");
    WriteText(Path("text.wav"), "just some text, not a WAVE file at all\n");
    // The first half still holds the header, so the file is recognised as WAVE and fails only
    // because its samples end too early.
    WriteText(Path("truncated.wav"), mono.substr(0, mono.size() / 2));
    std::string three = mono;  // 3 channels claimed in the fmt chunk
    // The channel count starts at offset 22: 12 bytes of RIFF header, 8 of chunk header and 2 of
    // format tag. It is little-endian, so setting its low byte turns 1 into 3.
    three[22] = 3;
    WriteText(Path("three.wav"), three);
    Response nan = Shaped(48000, 1, 4);
    // This relies on Wave's default float format, since integer samples cannot hold a NaN.
    nan.channels[0][2] = std::nanf("");
    WriteText(Path("nan.wav"), Wave(nan));
    // As long as a response may be, so the file is acceptable at its own 48000 Hz. Converting it
    // to 96000 Hz doubles the frames and passes the limit.
    WriteText(Path("long.wav"), Wave(Shaped(48000, 1, engine::kMaxResponseFrames)));
    {
        // The block closes the stream before truncate runs. Otherwise bytes still in its buffer
        // could be written after the size was set.
        std::ofstream huge(Path("huge.wav"), std::ios::binary);
        huge << mono;
    }
    // truncate lengthens the file here, filling it with zeros to one byte more than the engine
    // reads, without the test having to write them all.
    ASSERT_EQ(::truncate(Path("huge.wav").c_str(), static_cast<off_t>(engine::kMaxWaveBytes) + 1), 0);
    MakeDirectory(Path("folder.wav"));
    WriteText(Path("notzip.zcf"), "not a zip");
    Package("taken.zcf", {"{T}"});  // HD 600 at 48000 Hz, effect 0

    struct Case {
        const char* label;
        std::vector<std::string> args;
        int exit_code;
        const char* says;
    };
    // kExitUsage is not limited to what the arguments alone show: two files at one rate are found
    // only by reading them. "./stereo.wav" against "stereo.wav" checks that an output is
    // recognised as an input under another spelling. "44100," ends in an empty item, which is
    // refused and not dropped. A speaker of 64 characters is one over the limit of 63.
    const std::vector<Case> cases = {
        {"missing file", {"out.zcf", "absent.wav", "--speaker", "S"}, kExitFailure, "cannot read " },
        {"a folder", {"out.zcf", "folder.wav", "--speaker", "S"}, kExitFailure, "is not a file"},
        {"empty file", {"out.zcf", "empty.wav", "--speaker", "S"}, kExitFailure, "is empty, not a WAVE file"},
        {"not WAVE", {"out.zcf", "text.wav", "--speaker", "S"}, kExitFailure, "not a response the engine plays"},
        {"truncated", {"out.zcf", "truncated.wav", "--speaker", "S"}, kExitFailure, "truncated"},
        {"three channels", {"out.zcf", "three.wav", "--speaker", "S"}, kExitFailure, "3 channels"},
        {"a sample not a number", {"out.zcf", "nan.wav", "--speaker", "S"}, kExitFailure, "not a finite number"},
        {"larger than the engine reads", {"out.zcf", "huge.wav", "--speaker", "S"}, kExitFailure, "at most 64 MiB"},
        {"too long once converted", {"out.zcf", "long.wav", "--speaker", "S", "--rates", "96000"}, kExitFailure,
         "longer than the 1048576 frames played"},
        {"two files at one rate", {"out.zcf", "mono.wav", "mono48b.wav", "--speaker", "S"}, kExitUsage,
         "both at 48000 Hz"},
        {"left without right", {"out.zcf", "--left", "mono.wav", "--speaker", "S"}, kExitUsage, "come together"},
        {"pair and files", {"out.zcf", "mono.wav", "--left", "mono.wav", "--right", "mono.wav", "--speaker", "S"},
         kExitUsage, "not both"},
        {"no response", {"out.zcf", "--speaker", "S"}, kExitUsage, "no response given"},
        {"output is an input", {"mono.wav", "mono.wav", "--speaker", "S"}, kExitUsage,
         "mono.wav is also a response to import"},
        {"output is a side", {"./stereo.wav", "--left", "mono.wav", "--right", "stereo.wav", "--speaker", "S"},
         kExitUsage, "is also a response to import"},
        {"stereo side", {"out.zcf", "--left", "stereo.wav", "--right", "mono.wav", "--speaker", "S"}, kExitFailure,
         "each take a mono file"},
        {"sides at two rates", {"out.zcf", "--left", "mono.wav", "--right", "mono44.wav", "--speaker", "S"},
         kExitFailure, "must share their rate"},
        {"speaker with a quote", {"out.zcf", "mono.wav", "--speaker", "HD \"600\""}, kExitUsage, "a double quote"},
        {"speaker with a hash", {"out.zcf", "mono.wav", "--speaker", "HD#600"}, kExitUsage, "a \"#\""},
        {"speaker with a line end", {"out.zcf", "mono.wav", "--speaker", "HD\n600"}, kExitUsage, "a control character"},
        {"speaker too long", {"out.zcf", "mono.wav", "--speaker", std::string(64, 'x')}, kExitUsage, "at most 63"},
        {"empty speaker", {"out.zcf", "mono.wav", "--speaker", ""}, kExitUsage, "the speaker model is empty"},
        {"name with a quote", {"out.zcf", "mono.wav", "--speaker", "S", "--name", "a\"b"}, kExitUsage,
         "a double quote"},
        {"rate not a number", {"out.zcf", "mono.wav", "--speaker", "S", "--rates", "48k"}, kExitUsage,
         "\"48k\" is not a sample rate"},
        {"rate 0", {"out.zcf", "mono.wav", "--speaker", "S", "--rates", "0"}, kExitUsage, "is not a sample rate"},
        {"empty rate", {"out.zcf", "mono.wav", "--speaker", "S", "--rates", "44100,"}, kExitUsage,
         "\"\" is not a sample rate"},
        {"rate twice", {"out.zcf", "mono.wav", "--speaker", "S", "--rates", "48000,44100,48000"}, kExitUsage,
         "names 48000 Hz twice"},
        {"append to nothing", {"out.zcf", "mono.wav", "--speaker", "S", "--append"}, kExitFailure,
         "--append: cannot read "},
        {"append to a non-package", {"notzip.zcf", "mono.wav", "--speaker", "S", "--append"}, kExitFailure,
         "does not pass zcctl check"},
        {"append a filter already there", {"taken.zcf", "mono.wav", "--speaker", "HD 600", "--append"}, kExitFailure,
         "already has a filter for \"HD 600\", effect 0, at 48000 Hz ({T})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The contents are read anew for each case, so if one case damages a file, the cases after
        // it are not blamed for the same damage.
        const std::string before_taken = ReadText(Path("taken.zcf")), before_notzip = ReadText(Path("notzip.zcf"));
        const std::string before_mono = ReadText(Path("mono.wav")), before_stereo = ReadText(Path("stereo.wav"));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "import");
        const ProcessResult r = Zcctl(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << Show(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << Show(r);
        // The refusal is the last line, after any check report.
        const size_t last = r.err.rfind('\n', r.err.size() - 2);
        // The search above starts one character before the final newline and so finds the end of
        // the line before. If there is none, the message is the only line and the comparison
        // starts at 0. The prefix is 15 characters long, counting its last space.
        EXPECT_EQ(r.err.compare(last == std::string::npos ? 0 : last + 1, 15, "zcctl: import: "), 0) << Show(r);
        // No case may leave this file behind. One that did would make the following cases fail
        // here as well.
        EXPECT_FALSE(std::filesystem::exists(Path("out.zcf")));
        EXPECT_EQ(ReadText(Path("taken.zcf")), before_taken);
        EXPECT_EQ(ReadText(Path("notzip.zcf")), before_notzip);
        EXPECT_EQ(ReadText(Path("mono.wav")), before_mono);
        EXPECT_EQ(ReadText(Path("stereo.wav")), before_stereo);
        // A refused import must also leave no unfinished file of its own beside the target.
        for (const auto& entry : std::filesystem::directory_iterator(work()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

// A package to append to is outside input too: every broken member of the
// package tests riding along in a sound package, and the sound package
// broken as a whole. Each is refused with a sentence and left as it was, or
// extended with every member it had kept byte for byte.
TEST_F(ZcctlImport, AppendingToAHostilePackageRefusesOrKeepsEveryMember) {
    WriteText(Path("a.wav"), Wave(Shaped(48000, 1)));
    const RawMember version = RawStored("Version.txt", "1.0");
    const RawMember description = RawStored("f.zuf", Description({"{K}"}));
    const RawMember data = RawStored("{K}.bin", "data");
    struct Case {
        std::string label;
        std::vector<RawMember> members;
        RawOptions options;
    };
    std::vector<Case> cases;
    // Here the three sound members come first and one broken member follows, so the package has a
    // valid filter that appending must preserve.
    for (const HostileMember& m : HostileMembers())
        cases.push_back({std::string("member ") + m.label, {version, description, data, m.make("x.bin", "extra")}, {}});
    // The loop variable is a plain reference because the members are moved out of each archive
    // into the table.
    for (HostileArchive& a : HostileArchives({version, description, data}))
        cases.push_back({"archive " + a.label, std::move(a.members), a.options});
    size_t refused = 0, extended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string package = WriteRawArchive(Path("p.zcf"), c.members, c.options);
        const std::string before = ReadText(package);
        // p.zcf may be rewritten by the import, so this copy stays as the record of what the
        // library could read before.
        WriteText(Path("was.zcf"), before);
        // Speaker "S" and effect 9 cannot clash with the entry {K}, which is HD 600 with effect 0.
        // A refusal is therefore about the package and not about a filter already there.
        const ProcessResult r = Zcctl({"import", "p.zcf", "a.wav", "--speaker", "S", "--effect", "9", "--append"});
        if (r.exit_code != kExitOk) {
            ++refused;
            EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
            EXPECT_NE(r.err.find("zcctl: import: --append: "), std::string::npos) << Show(r);
            // A refusal must leave the package exactly as it was, even when the damage is found
            // late.
            EXPECT_EQ(ReadText(package), before);
            continue;
        }
        ++extended;
        // An extended package has to pass the full check, so a fault in the old package must not
        // be carried over into an accepted new one.
        EXPECT_EQ(Zcctl({"check", "p.zcf"}).exit_code, kExitOk);
        // What the library read from the package before, it reads the same now.
        for (const RawMember& m : c.members) {
            MemberBuffer was;
            uint32_t length = 0;
            // A member the library could not read before is passed over, since there are no
            // earlier bytes to compare with.
            if (ExtractPackageMember(Path("was.zcf").c_str(), m.name.c_str(), &was, &length) != StatusOk) continue;
            EXPECT_EQ(Member(package, m.name), std::string(reinterpret_cast<const char*>(was.get()), length)) << m.name;
        }
    }
    // Both outcomes occur: the table is not all one kind.
    EXPECT_GT(refused, 0u);
    // If every package were refused, the member comparison above would never run and the test
    // would pass without checking it.
    EXPECT_GT(extended, 0u);
}

}  // namespace
}  // namespace zc::test
#endif
