// SPDX-License-Identifier: MIT
// zcctl watch: a line for every change of the selection made by another
// process, deliveries with --deliver, and a clean end on SIGINT and SIGTERM.
#include <signal.h>

#include <sstream>

#include "sha256.h"
#include "zcctl_fixture.h"

namespace zc::test {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kWait{20000};

class ZcctlWatch : public ZcctlTest {
protected:
    std::unique_ptr<Peer> Watch(std::vector<std::string> args) {
        args.insert(args.begin(), "watch");
        RunOptions options;
        options.cwd = work();
        auto child = std::make_unique<Peer>(kZcctl, args, ToPeerOptions(options));
        EXPECT_TRUE(child->WaitForLine([](const std::string& l) { return l.find("watching") != std::string::npos; }, kWait))
            << child->out() << child->err();
        return child;
    }

    static std::function<bool(const std::string&)> Has(std::string text) {
        return [text](const std::string& line) { return line.find(text) != std::string::npos; };
    }
};

TEST_F(ZcctlWatch, PrintsATimestampedLineWhenAnotherProcessSetsTheSelection) {
    std::unique_ptr<Peer> watch = Watch({});
    ASSERT_EQ(Zcctl({"set", "room", "4"}).exit_code, kExitOk);

    // The callback reads under the registry mutex, so it sees the setter's
    // writes whole: the new room beside the filter it designates.
    std::optional<std::string> line = watch->WaitForLine(
        [](const std::string& l) { return l.find("room=4") != std::string::npos; }, kWait);
    ASSERT_TRUE(line) << watch->out() << watch->err();
    EXPECT_TRUE(HasShape(*line, "dddd-dd-ddTdd:dd:dd.ddd+dddd change ")) << *line;
    EXPECT_NE(line->find(" filter: built-in filter 4"), std::string::npos) << *line;

    watch->Kill(SIGINT);
    const ProcessResult r = ResultOf(watch->Finish(kWait));
    EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_NE(r.out.find(" stopped on SIGINT\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(ZcctlWatch, DeliverShowsWhatTheEngineReceivesAsJsonLines) {
    Package("p.zcf", {"{A}"});
    ASSERT_EQ(Zcctl({"install", "p.zcf"}).exit_code, kExitOk);
    ASSERT_EQ(Zcctl({"set", "speaker", "HD 600"}).exit_code, kExitOk);  // class 1: still built-in
    std::unique_ptr<Peer> watch = Watch({"--deliver", "--json"});

    ASSERT_EQ(Zcctl({"set", "class", "2"}).exit_code, kExitOk);
    std::optional<std::string> load = watch->WaitForLine(Has("\"source\":\"installed\""), kWait);
    ASSERT_TRUE(load) << watch->out() << watch->err();
    const json installed = json::parse(*load);
    const std::string bytes = TinyWave("{A}");
    EXPECT_EQ(installed["event"], "load");
    EXPECT_EQ(installed["key"], "{A}");
    EXPECT_EQ(installed["bytes"], bytes.size());
    EXPECT_EQ(installed["sha256"], zcctl::Sha256Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(installed["matches_member"], true);
    EXPECT_EQ(installed["member"], "{A}.bin");

    ASSERT_EQ(Zcctl({"set", "class", "1"}).exit_code, kExitOk);
    std::optional<std::string> builtin = watch->WaitForLine(Has("\"source\":\"builtin\""), kWait);
    ASSERT_TRUE(builtin) << watch->out();
    EXPECT_EQ(json::parse(*builtin)["handle"], 1);

    watch->Kill(SIGTERM);
    const ProcessResult r = ResultOf(watch->Finish(kWait));
    EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
    // Every line is one JSON object, the change passes among them.
    size_t changes = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line);
        EXPECT_TRUE(j.contains("time") && j.contains("event")) << line;
        if (j["event"] == "change") ++changes;
    }
    EXPECT_GE(changes, 2u);
    EXPECT_NE(r.out.find("\"event\":\"stopped\",\"signal\":\"SIGTERM\""), std::string::npos) << r.out;
}

TEST_F(ZcctlWatch, WritesToTheCatalogueWakeNothing) {
    // A first start resolves the fresh selection; the watch's own start then
    // finds it valid and writes nothing that would show as a change.
    ASSERT_EQ(Zcctl({"status"}).exit_code, kExitOk);
    std::unique_ptr<Peer> watch = Watch({});
    ASSERT_EQ(Zcctl({"reg", "set", "machine", kCataloguePath + "\\{X}", "V", "--type", "dword", "--data", "1"}).exit_code,
              kExitOk);
    // A selection write afterwards is the first line to come.
    ASSERT_EQ(Zcctl({"reg", "set", "user", kSelectionPath, "EffectID", "--type", "dword", "--data", "6"}).exit_code,
              kExitOk);
    std::optional<std::string> line = watch->WaitForLine(Has(" change "), kWait);
    ASSERT_TRUE(line) << watch->out();
    EXPECT_NE(line->find("effect=6"), std::string::npos) << *line;
    watch->Kill(SIGINT);
    EXPECT_EQ(ResultOf(watch->Finish(kWait)).exit_code, kExitOk);
}

}  // namespace
}  // namespace zc::test
