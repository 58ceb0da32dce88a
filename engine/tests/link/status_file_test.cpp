// SPDX-License-Identifier: MIT
// The engine's status file: what an instance says of itself must read back
// as it was said, whatever the text in it (a refusal quotes a file's own
// words), appear only whole, change only when what it says changes, and go
// with the instance.
#include "link/status_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <dirent.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zc::engine {
namespace {

class StatusFileTest : public ::testing::Test {
protected:
    StatusFileTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zc-engine-status-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        dir_ = root_ + "/zurocontrol";
    }
    ~StatusFileTest() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    std::string root_, dir_;
};

EngineReport Installed() {
    EngineReport r;
    r.rate = 44100;
    r.block = 1024;
    r.cycle = 256;
    r.latency = 0;
    r.kind = "installed";
    r.what = "installed filter (44100 Hz, true stereo, 2048 frames)";
    r.speaker = "HD 600";
    r.effect = 1;
    return r;
}

TEST_F(StatusFileTest, WhatItSaysReadsBackWhateverTheText) {
    const std::string hostile[] = {"plain", "say \"hi\"", "back\\slash", "line\nbreak", std::string("nul\0in", 6),
                                   "tab\tand \x1f and \x7f", "caf\xc3\xa9", ""};
    for (const std::string& text : hostile) {
        EngineReport r = Installed();
        r.speaker = text;
        r.refusal = "cannot play " + text;
        r.refusal_at = 1799000000;
        const nlohmann::json j = nlohmann::json::parse(RenderEngineReport(r, 42, 3, text, 7), nullptr, false);
        ASSERT_TRUE(j.is_object()) << RenderEngineReport(r, 42, 3, text, 7);
        EXPECT_EQ(j["host"], text);
        EXPECT_EQ(j["playing"]["speaker"], text);
        EXPECT_EQ(j["refusal"]["reason"], "cannot play " + text);
        EXPECT_EQ(j["refusal"]["at"], 1799000000);
        EXPECT_EQ(j["pid"], 42);
        EXPECT_EQ(j["instance"], 3);
        EXPECT_EQ(j["rate"], 44100);
        EXPECT_EQ(j["cycle"], 256);
        EXPECT_EQ(j["updated"], 7);
    }
    // Each kind says what belongs to it, and nothing else.
    EngineReport builtin;
    builtin.kind = "built-in";
    builtin.handle = 5;
    nlohmann::json j = nlohmann::json::parse(RenderEngineReport(builtin, 1, 0, "h", 0));
    EXPECT_EQ(j["playing"], nlohmann::json({{"kind", "built-in"}, {"what", ""}, {"handle", 5}}));
    EXPECT_TRUE(j["refusal"].is_null());
    j = nlohmann::json::parse(RenderEngineReport(EngineReport{}, 1, 0, "h", 0));
    EXPECT_EQ(j["playing"], nlohmann::json({{"kind", "pass-through"}, {"what", ""}}));
}

TEST_F(StatusFileTest, WrittenWholeOnChangeAndRemovedWithTheInstance) {
    std::string path;
    {
        StatusFile first(dir_), second(dir_);
        path = first.path();
        EXPECT_NE(first.path(), second.path()) << "two instances of one process share a file";
        const std::string prefix = "engine-" + std::to_string(getpid()) + "-";
        EXPECT_EQ(path.substr(dir_.size() + 1, prefix.size()), prefix);
        struct stat st {};
        ASSERT_EQ(stat(dir_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(Names().empty()) << "a file before anything was said";

        EngineReport r = Installed();
        ASSERT_TRUE(first.Publish(r));
        const std::string written = Read(path);
        EXPECT_EQ(nlohmann::json::parse(written)["playing"]["effect"], 1);

        // The same again, or only a counter changed within the second: as it was.
        ASSERT_TRUE(first.Publish(r));
        r.late_cycles = 4;
        ASSERT_TRUE(first.Publish(r));
        EXPECT_EQ(Read(path), written);
        // What plays changed: at once.
        r.effect = 2;
        ASSERT_TRUE(first.Publish(r));
        nlohmann::json now = nlohmann::json::parse(Read(path));
        EXPECT_EQ(now["playing"]["effect"], 2);
        EXPECT_EQ(now["late_cycles"], 4);
        ASSERT_TRUE(second.Publish(Installed()));
        // Nothing but the two files: no temporary left beside them.
        EXPECT_EQ(Names().size(), 2u);
    }
    EXPECT_TRUE(Names().empty()) << "the instances' files outlived them";
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(StatusFileTest, NoRuntimeFolderMeansNoFile) {
    StatusFile none("");
    EXPECT_TRUE(none.path().empty());
    EXPECT_TRUE(none.Publish(Installed()));
    // A folder that cannot be made (its parent is a file): no file, no failure.
    std::ofstream(root_ + "/file") << "x";
    StatusFile blocked(root_ + "/file/zurocontrol");
    EXPECT_TRUE(blocked.path().empty());
}

}  // namespace
}  // namespace zc::engine
