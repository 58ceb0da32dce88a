// SPDX-License-Identifier: MIT
// The runtime files of engines and of the sink are written by other
// processes: whatever they hold, the reader takes only what is whole and
// in range, and never a file of a process that is gone. Linux only.
#ifdef ZCCTL_DESKTOP
#include "runtime_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/registry_util.h"

namespace zc::test {
namespace {

using zcctl::EngineState;
using zcctl::ParseEngineState;
using zcctl::ParseSinkStatus;

// A valid engine file of this process, instance 0, with `edit` applied to
// its JSON text.
std::string Engine(const std::string& edit_from = "", const std::string& edit_to = "") {
    // The pid is this process's own, so the text agrees with kFile. Edits match this text byte for
    // byte, spacing included, so a change here must be carried into the cases below.
    std::string text = R"({"pid": )" + std::to_string(getpid()) + R"(, "instance": 0, "host": "jalv",
        "rate": 48000, "block": 1024, "cycle": 256, "latency": 0, "enabled": true,
        "playing": {"kind": "built-in", "handle": 2, "what": "medium room at 48000 Hz"},
        "refusal": null, "late_cycles": 3, "nonfinite_blocks": 0, "updated": 1799000000})";
    if (!edit_from.empty()) {
        const size_t at = text.find(edit_from);
        // Without this check, an edit that no longer matches would leave the text valid, and a
        // case would test nothing of what its label says.
        if (at == std::string::npos) throw std::runtime_error("no " + edit_from + " in the engine text");
        // Replaces the first occurrence only; an empty edit_to cuts the member out.
        text.replace(at, edit_from.size(), edit_to);
    }
    return text;
}
// The name repeats the pid and instance of the JSON: for pid 1234 it is engine-1234-0.json. The
// parser compares the two, so both must change together.
const std::string kFile = "engine-" + std::to_string(getpid()) + "-0.json";

TEST(EngineFile, AValidOneReadsWhole) {
    std::string why;
    std::optional<EngineState> s = ParseEngineState(Engine(), kFile, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->rate, 48000);
    EXPECT_EQ(s->cycle, 256);
    EXPECT_EQ(s->kind, "built-in");
    EXPECT_EQ(s->handle, 2);
    EXPECT_EQ(s->what, "medium room at 48000 Hz");
    EXPECT_EQ(s->late_cycles, 3u);
    // What zcctl prints reads back as the same state.
    std::optional<EngineState> again =
        ParseEngineState(zcctl::EngineJson(*s).dump(), kFile, &why);
    ASSERT_TRUE(again) << why;
    // Compared as JSON, so every member that EngineJson writes takes part without being listed
    // here.
    EXPECT_EQ(zcctl::EngineJson(*again), zcctl::EngineJson(*s));

    // A refusal is either null or an object whose reason becomes the state's refusal text.
    s = ParseEngineState(Engine(R"("refusal": null)", R"("refusal": {"reason": "a WAVE file of 3 channels", "at": 5})"),
                         kFile, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->refusal, "a WAVE file of 3 channels");
    // An installed filter is described by speaker and effect where a built-in one has its handle.
    s = ParseEngineState(Engine(R"("kind": "built-in", "handle": 2)", R"("kind": "installed", "speaker": "HD 600", "effect": 1)"),
                         kFile, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->speaker, "HD 600");
}

// Each case departs from a valid file in its text or its name, and must be refused with a reason
// containing the given fragment, so that a refusal on other grounds does not pass.
TEST(EngineFile, HostileOnesAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        std::string text;
        std::string file;
        const char* reason;
    };
    // The text keeps this process's pid, so name and content differ by one.
    const std::string other_pid = "engine-" + std::to_string(getpid() + 1) + "-0.json";
    // The NUL case gives its length, 11, because construction from a plain C string would stop at
    // the NUL after 6 characters. The count 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit integer holds.
    const Case cases[] = {
        {"empty", "", kFile, "not a JSON object"},
        {"cut short", Engine().substr(0, 60), kFile, "not a JSON object"},
        {"an array", "[1, 2]", kFile, "not a JSON object"},
        {"NUL inside", std::string("{\"pid\"\0: 1}", 11), kFile, "not a JSON object"},
        {"no rate", Engine(R"("rate": 48000,)", ""), kFile, "\"rate\""},
        {"rate as text", Engine(R"("rate": 48000)", R"("rate": "48000")"), kFile, "\"rate\""},
        {"rate zero", Engine(R"("rate": 48000)", R"("rate": 0)"), kFile, "\"rate\" is out of range"},
        {"rate huge", Engine(R"("rate": 48000)", R"("rate": 99999999999999999999)"), kFile, "\"rate\""},
        {"rate a fraction", Engine(R"("rate": 48000)", R"("rate": 48000.5)"), kFile, "\"rate\""},
        {"negative block", Engine(R"("block": 1024)", R"("block": -1)"), kFile, "\"block\" is out of range"},
        {"negative count", Engine(R"("late_cycles": 3)", R"("late_cycles": -3)"), kFile, "\"late_cycles\""},
        {"count beyond 64 bits", Engine(R"("late_cycles": 3)", R"("late_cycles": 18446744073709551616)"), kFile,
         "\"late_cycles\""},
        {"host not text", Engine(R"("host": "jalv")", R"("host": {"a": 1})"), kFile, "\"host\""},
        {"host of 2 kB", Engine(R"("host": "jalv")", "\"host\": \"" + std::string(2048, 'h') + "\""), kFile,
         "\"host\""},
        {"no playing", Engine(R"("playing": {"kind": "built-in", "handle": 2, "what": "medium room at 48000 Hz"},)", ""),
         kFile, "\"playing\""},
        {"unknown kind", Engine(R"("kind": "built-in")", R"("kind": "sideways")"), kFile, "no kind known"},
        {"built-in without handle", Engine(R"("handle": 2, )", ""), kFile, "\"handle\""},
        {"enabled as 1", Engine(R"("enabled": true)", R"("enabled": 1)"), kFile, "\"enabled\""},
        {"refusal as text", Engine(R"("refusal": null)", R"("refusal": "no")"), kFile, "\"refusal\""},
        {"refusal without reason", Engine(R"("refusal": null)", R"("refusal": {"at": 1})"), kFile, "\"reason\""},
        {"pid not the file's", Engine(), other_pid, "not its file name's"},
        {"instance not the file's", Engine(), "engine-" + std::to_string(getpid()) + "-1.json", "not its file name's"},
        {"file misnamed", Engine(), "engine-x-0.json", "not named"},
        {"file of pid 0", Engine(), "engine-0-0.json", "not named"},
        {"file with a path", Engine(), "../" + kFile, "not named"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so a reason left by an earlier one cannot satisfy the search below.
        std::string why;
        EXPECT_FALSE(ParseEngineState(c.text, c.file, &why)) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

TEST(SinkFile, HostileOnesAreRefusedAndAValidOneReads) {
    const std::string valid = R"({"pid": 7, "sink": {"exists": true, "id": 31, "state": "running"},
        "output": {"name": "headphones", "description": "Headphones"}, "default_device": "headphones",
        "devices": [{"name": "headphones", "description": "Headphones"}],
        "streams": [{"id": 40, "name": "firefox", "application": "Firefox"}], "moved": [40, 41]})";
    std::string why;
    std::optional<zcctl::SinkStatus> s = ParseSinkStatus(valid, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->id, 31);
    ASSERT_TRUE(s->output);
    EXPECT_EQ(s->output->name, "headphones");
    EXPECT_EQ(s->streams.size(), 1u);
    // The state keeps how many streams were moved: the list [40, 41] reads as 2.
    EXPECT_EQ(s->moved, 2u);

    // Needs no check of its own: if the text is not found, replace gets npos as its position and
    // throws std::out_of_range.
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string text = valid;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Gives [0,1,...,299], well-formed JSON, so that this case is about the length of the list.
    std::string many = "[";
    for (int i = 0; i < 300; ++i) many += (i ? "," : "") + std::to_string(i);
    many += "]";
    // The case with devices as an object appends a brace to close the one it opens. The text stays
    // valid JSON, and the wrong type is what gets refused rather than a syntax error.
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "pid=7"},
        {"no pid", edit(R"("pid": 7,)", "")},
        {"pid negative", edit(R"("pid": 7)", R"("pid": -7)")},
        {"no exists", edit(R"("exists": true, )", "")},
        {"exists as text", edit(R"("exists": true)", R"("exists": "yes")")},
        {"existing without id", edit(R"("id": 31, )", "")},
        {"output without name", edit(R"({"name": "headphones", "description": "Headphones"}, "default)",
                                     R"({"description": "Headphones"}, "default)")},
        {"devices not a list", edit(R"("devices": [)", R"("devices": {"a": [)") + "}"},
        {"a device not an object", edit(R"("devices": [{"name": "headphones", "description": "Headphones"}])",
                                        R"("devices": [3])")},
        {"a stream without id", edit(R"({"id": 40, )", "{")},
        {"300 moved", edit(R"("moved": [40, 41])", "\"moved\": " + many)},
        {"moved not ids", edit(R"("moved": [40, 41])", R"("moved": ["40"])")},
        {"an overlong state", edit(R"("state": "running")", "\"state\": \"" + std::string(1025, 's') + "\"")},
    };
    for (const auto& [what, text] : cases) {
        std::string reason;
        EXPECT_FALSE(ParseSinkStatus(text, &reason)) << what;
        // The wording is left open here; a refusal only has to give some reason.
        EXPECT_FALSE(reason.empty()) << what;
    }
}

class RuntimeDirectory : public ::testing::Test {
protected:
    RuntimeDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zc-runtime-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, hence the writable string rather
        // than a literal.
        dir_ = mkdtemp(pattern.data());
    }
    // Recursive, because the test leaves a subdirectory behind; rm removes a symbolic link itself,
    // not its target.
    ~RuntimeDirectory() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    void Write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a reader is called.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    std::string dir_;
};

// One good file lies beside four that must be skipped, each for its own reason, and one that is
// not an engine's at all.
TEST_F(RuntimeDirectory, OnlyLiveRegularFilesOfOursAreRead) {
    Write(kFile, Engine());
    // A process that is gone: its file stays until someone removes it.
    const pid_t child = fork();
    // _exit leaves the child without running exit handlers or flushing its copy of the parent's
    // output buffers.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Reaping matters: until it is waited for, an ended child remains as a zombie and its pid
    // still exists.
    waitpid(child, nullptr, 0);
    const std::string dead = "engine-" + std::to_string(child) + "-0.json";
    std::string text = Engine();
    // The first occurrence is the value of "pid", the first member. With it matching the file
    // name, only the missing process is left to refuse.
    text.replace(text.find(std::to_string(getpid())), std::to_string(getpid()).size(), std::to_string(child));
    Write(dead, text);
    // A link to a file of ours, a file of more than 64 KiB, a directory.
    const std::string linked = "engine-" + std::to_string(getpid()) + "-1.json";
    // The target is itself a good file, so following the link would find readable content.
    ASSERT_EQ(symlink((dir_ + "/" + kFile).c_str(), (dir_ + "/" + linked).c_str()), 0);
    const std::string big = "engine-" + std::to_string(getpid()) + "-2.json";
    // 70000 blanks exceed 64 KiB, which is 65536 bytes. The host is overlong too, but the reason
    // expected below is the file's size.
    Write(big, Engine(R"("host": "jalv")", "\"host\": \"" + std::string(70000, ' ') + "jalv\""));
    ASSERT_EQ(mkdir((dir_ + "/engine-" + std::to_string(getpid()) + "-3.json").c_str(), 0700), 0);
    Write("sink.json", "{}");  // not an engine's

    std::vector<zcctl::SkippedFile> skipped;
    std::vector<EngineState> engines = zcctl::ReadEngines(dir_, &skipped);
    // Stops the test here if the count is wrong, since the next line indexes the first element.
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(engines[0].file, kFile);
    // Keyed by file name because directory order is not fixed.
    std::map<std::string, std::string> reasons;
    for (const zcctl::SkippedFile& s : skipped) reasons[s.file] = s.reason;
    // Must come before the lookups below: operator[] adds an empty entry for a missing name and
    // would change the size. Four also shows that sink.json is passed over without being reported.
    EXPECT_EQ(reasons.size(), 4u);
    EXPECT_EQ(reasons[dead], "its process is gone");
    EXPECT_NE(reasons[linked].find("link"), std::string::npos) << reasons[linked];
    EXPECT_EQ(reasons[big], "longer than 64 KiB");
    EXPECT_EQ(reasons["engine-" + std::to_string(getpid()) + "-3.json"], "not a regular file");
    // A directory that does not exist gives no engines rather than an error, and the list of
    // skipped files may be null.
    EXPECT_TRUE(zcctl::ReadEngines(dir_ + "/none", nullptr).empty());
}

}  // namespace
}  // namespace zc::test
#endif  // ZCCTL_DESKTOP
