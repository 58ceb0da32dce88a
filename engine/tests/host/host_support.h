// SPDX-License-Identifier: MIT
// What the host tests stand on: a private store and working directory for
// the whole test process, child processes (zcctl), packages of WAVE filters
// built and installed with zcctl, and a small LV2 host over lilv that loads
// the built bundle found through LV2_PATH.
#pragma once

#include <lilv/lilv.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zc::engine::test {

// The process's scratch directory. Before the first test ZC_REGISTRY_DIR
// points into it and the working directory is an empty folder in it (a
// start of the library scans the working directory for packages).
const std::string& Scratch();

struct ProcessResult {
    int exit_code = -1;
    std::string output;  // stdout and stderr
};
ProcessResult RunProgram(const std::vector<std::string>& argv);
ProcessResult Zcctl(const std::vector<std::string>& args);
// zcctl set for each pair, each expected to succeed.
void Select(const std::vector<std::pair<std::string, std::string>>& attributes);

// A program running beside the test, stopped by its id when it goes out of
// scope if it has not ended by then.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Finished();  // reaps it when it has ended
    int exit_code() const { return exit_code_; }

private:
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

struct PackagedFilter {
    std::string member;  // file name inside the package
    std::vector<unsigned char> bytes;
    int32_t effect = 0;
    uint32_t rate = 48000;  // the entry's SampleRate, whatever the file holds
};
// Packs the filters with zcctl pack (one description, entries of class 2
// for `speaker`) and installs the package with zcctl install, both forced:
// members the engine refuses are installed as they are.
void InstallPackage(const std::string& name, const std::string& speaker, const std::vector<PackagedFilter>& filters);

// The plugin as lilv finds it.
class Lv2World {
public:
    Lv2World();
    ~Lv2World();
    const LilvPlugin* plugin() const { return plugin_; }

private:
    LilvWorld* world_;
    const LilvPlugin* plugin_ = nullptr;
};

struct HostSetup {
    double rate = 48000;
    int32_t nominal_block = 256;  // 0: no options at all
    bool fixed_block_length = true;
    float follow_rate = 1.0f;  // the control's value at activation
};

struct Stereo {
    std::vector<float> side[2];
};

// One instance of the plugin with every port connected, activated.
class PluginInstance {
public:
    PluginInstance(const Lv2World& world, const HostSetup& setup = {});
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    // Runs the input through in blocks of `block` frames (the last may be
    // shorter) and returns what came out.
    Stereo Play(const Stereo& input, uint32_t block);
    // The same into `output`, already as long as the input: allocates nothing.
    void Run(const Stereo& input, Stereo& output, uint32_t block);
    // The response from input side `from`, with the reported latency taken
    // off: an impulse, then zeros, `frames` long in all.
    Stereo ResponseFrom(int from, size_t frames, uint32_t block);

    float enabled = 1.0f;
    float freewheel = 1.0f;  // exact output unless a test wants real-time runs
    float follow_rate = 1.0f;
    float latency = -1.0f;
    float filter = -99.0f;

    bool Logged(const std::string& text) const;
    std::string Log() const;

private:
    static uint32_t Map(LV2_URID_Map_Handle handle, const char* uri);
    static int Printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...);
    static int Vprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args);

    LilvInstance* instance_ = nullptr;
    mutable std::mutex mutex_;  // the map and the log: used from the library's threads
    std::map<std::string, uint32_t> uris_;
    std::vector<std::string> log_;
    LV2_URID_Map map_{};
    LV2_Log_Log log_feature_{};
    int32_t nominal_ = 0, max_block_ = 8192, min_block_ = 1;
    float rate_ = 0;
    std::vector<LV2_Options_Option> options_;
    std::vector<LV2_Feature> feature_storage_;
    std::vector<const LV2_Feature*> features_;
};

// A constant signal on both sides.
Stereo Constant(size_t frames, float value);

}  // namespace zc::engine::test
