// SPDX-License-Identifier: MIT
#include "host_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

// Sets up the process the host tests run in and gives them child processes and a small LV2 host.
// Before the first test PrivateStore creates the scratch tree and sets the environment variables,
// which the library reads in this process and children inherit through environ. Spawn is the base
// of RunProgram, which waits and captures output, and of Child, which runs alongside.
// InstallPackage and Select go through Zcctl, so the store is changed from outside the process.
// PluginInstance then loads the plugin an Lv2World has found and moves audio through it block by
// block.
extern char** environ;

namespace zc::engine::test {
namespace {

constexpr const char* kPluginUri = "urn:zurocontrol:convolver";

// Empty until PrivateStore::SetUp has run, so Scratch() is of no use to static initialisers.
std::string g_scratch;

class PrivateStore : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "zc-engine-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
        // string and is kept as the result.
        ASSERT_TRUE(mkdtemp(pattern.data()));
        g_scratch = pattern;
        const std::string registry = g_scratch + "/registry", cwd = g_scratch + "/cwd";
        ASSERT_EQ(mkdir(registry.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
        setenv("ZC_REGISTRY_DIR", registry.c_str(), 1);
        // The bundle of this build, never one installed on the machine.
        setenv("LV2_PATH", ZC_LV2_PATH, 1);
        ASSERT_EQ(chdir(cwd.c_str()), 0);
    }
    void TearDown() override {
        // The process has to leave the tree before it is removed, because its working directory
        // lies inside. If it cannot leave, nothing is deleted.
        if (chdir("/") == 0) std::filesystem::remove_all(g_scratch);
    }
};
// Registered during static initialisation, ahead of the test run. GoogleTest owns the object and
// deletes it, so nothing here may. The variable exists to give the call a place to run.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PrivateStore);

// Starts argv[0] and returns its process id, or -1 if it could not start. argv must not be empty,
// and argv[0] must be a path, since posix_spawn does not search PATH. A negative output_fd leaves
// the child on this process's own output.
pid_t Spawn(const std::vector<std::string>& argv, int output_fd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_fd >= 0) {
        // Both streams share one open file and so one offset, which keeps errors and normal output
        // in the order they were written.
        posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
    }
    pid_t pid = -1;
    // posix_spawn returns an error number and leaves the id unspecified on failure, so it is set
    // back to -1 for the callers that test it.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137. The result is never
// negative, so -1 stays free to mean that there is no exit code.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace

const std::string& Scratch() { return g_scratch; }

ProcessResult RunProgram(const std::vector<std::string>& argv) {
    ProcessResult result;
    // A file rather than a pipe: the parent reads after waitpid, and a child with much to say
    // would block on a full pipe while the parent waited for it.
    FILE* capture = std::tmpfile();
    if (!capture) return result;
    const pid_t pid = Spawn(argv, fileno(capture));
    int status = 0;
    // When the program did not start or could not be waited for, exit_code keeps its -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid) result.exit_code = ExitCodeOf(status);
    // The child wrote through the same file offset, which now stands at the end of its output.
    std::rewind(capture);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0) result.output.append(buffer, n);
    std::fclose(capture);
    return result;
}

ProcessResult Zcctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZC_ZCCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// The pairs are applied in order, one zcctl process after another, and the order can matter. A
// failure ends this function but not the calling test, and leaves the earlier pairs stored.
void Select(const std::vector<std::pair<std::string, std::string>>& attributes) {
    for (const auto& [name, value] : attributes) {
        const ProcessResult r = Zcctl({"set", name, value});
        ASSERT_EQ(r.exit_code, 0) << "zcctl set " << name << " " << value << ": " << r.output;
    }
}

Child::Child(const std::vector<std::string>& argv) { pid_ = Spawn(argv, -1); }

Child::~Child() {
    // Once the child has been reaped its id may belong to another process, so the signal is sent
    // only while Finished() says it still runs.
    if (pid_ > 0 && !Finished()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Child::Finished() {
    // A child that never started counts as finished, so loops waiting for it end. Its exit_code()
    // is then -1.
    if (pid_ <= 0) return true;
    if (exit_code_ >= 0) return true;
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs. After it has returned the id once, the
    // stored exit code answers instead, because a child can be reaped a single time.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_code_ = ExitCodeOf(status);
    return true;
}

void InstallPackage(const std::string& name, const std::string& speaker, const std::vector<PackagedFilter>& filters) {
    const std::string dir = Scratch() + "/" + name;
    std::filesystem::create_directories(dir);
    std::string description = "# " + name + "\n";
    // The order is what zcctl pack is given: the package to write, its description, then the
    // member files after --data, one added per round of the loop.
    std::vector<std::string> pack = {"pack", dir + "/" + name + ".zcf", dir + "/" + name + ".zuf", "--data"};
    int n = 0;
    for (const PackagedFilter& f : filters) {
        char key[64];
        // The key joins the low 32 bits of the name's hash with a number counting from 1, so
        // entries of one package differ in their last twelve digits.
        std::snprintf(key, sizeof key, "{%08X-0000-4000-8000-%012d}", static_cast<unsigned>(std::hash<std::string>{}(name)),
                      ++n);
        description += std::string(key) + "\nFilterClass = 2\nSampleRate = " + std::to_string(f.rate) +
                       "\nSpeakerModel = \"" + speaker + "\"\nEffectID = " + std::to_string(f.effect) +
                       "\nFilePath = \"" + f.member + "\"\n\n";
        WriteFile(dir + "/" + f.member, std::string(f.bytes.begin(), f.bytes.end()));
        pack.push_back(dir + "/" + f.member);
    }
    WriteFile(dir + "/" + name + ".zuf", description);
    // Forced: the tests install members the engine refuses, on purpose.
    pack.push_back("--force");
    ProcessResult r = Zcctl(pack);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = Zcctl({"install", "--force", dir + "/" + name + ".zcf"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

Lv2World::Lv2World() : world_(lilv_world_new()) {
    lilv_world_load_all(world_);  // LV2_PATH names the build's bundle alone
    LilvNode* uri = lilv_new_uri(world_, kPluginUri);
    plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    // The node served for the lookup alone. plugin_ belongs to the world and is not freed by
    // itself.
    lilv_node_free(uri);
    EXPECT_TRUE(plugin_) << kPluginUri << " is not found on LV2_PATH=" << (getenv("LV2_PATH") ? getenv("LV2_PATH") : "");
}

Lv2World::~Lv2World() { lilv_world_free(world_); }

uint32_t PluginInstance::Map(LV2_URID_Map_Handle handle, const char* uri) {
    auto* self = static_cast<PluginInstance*>(handle);
    std::lock_guard lock(self->mutex_);
    // Numbers start at 1 because LV2 reserves 0 for no URID. emplace leaves a known URI alone and
    // returns its entry, so asking twice gives the same number.
    return self->uris_.emplace(uri, static_cast<uint32_t>(self->uris_.size() + 1)).first->second;
}

int PluginInstance::Vprintf(LV2_Log_Handle handle, LV2_URID, const char* format, va_list args) {
    auto* self = static_cast<PluginInstance*>(handle);
    char line[2048];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard lock(self->mutex_);
    self->log_.emplace_back(line);
    // The stored line is cut at 2047 characters, while the returned count is the full length
    // vsnprintf reports.
    return n;
}

int PluginInstance::Printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = Vprintf(handle, type, format, args);
    va_end(args);
    return n;
}

// Options, features and the structs they point to are members rather than locals, so the pointers
// handed to the plugin hold for as long as the instance does. map_ comes first because the options
// need Map to number their keys.
PluginInstance::PluginInstance(const Lv2World& world, const HostSetup& setup) {
    if (!world.plugin()) return;
    map_ = {this, &PluginInstance::Map};
    log_feature_ = {this, &PluginInstance::Printf, &PluginInstance::Vprintf};
    feature_storage_.push_back({LV2_URID__map, &map_});
    feature_storage_.push_back({LV2_LOG__log, &log_feature_});
    if (setup.nominal_block > 0) {
        nominal_ = setup.nominal_block;
        rate_ = static_cast<float>(setup.rate);
        const uint32_t atom_int = Map(this, LV2_ATOM__Int);
        options_ = {
            {LV2_OPTIONS_INSTANCE, 0, Map(this, LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), atom_int, &nominal_},
            {LV2_OPTIONS_INSTANCE, 0, Map(this, LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), atom_int, &max_block_},
            {LV2_OPTIONS_INSTANCE, 0, Map(this, LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), atom_int, &min_block_},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
        };
        feature_storage_.push_back({LV2_OPTIONS__options, options_.data()});
    }
    if (setup.fixed_block_length) feature_storage_.push_back({LV2_BUF_SIZE__fixedBlockLength, nullptr});
    // Pointers are taken once feature_storage_ is complete, since another push_back could move its
    // elements. The null that follows ends the list, as LV2 requires.
    for (const LV2_Feature& f : feature_storage_) features_.push_back(&f);
    features_.push_back(nullptr);

    instance_ = lilv_plugin_instantiate(world.plugin(), setup.rate, features_.data());
    EXPECT_TRUE(instance_) << "the plugin did not instantiate";
    if (!instance_) return;
    follow_rate = setup.follow_rate;
    float* controls[] = {&enabled, &freewheel, &follow_rate, &latency, &filter};
    // Ports 4 to 8 are tied to the members in the order of controls, so port 4 is enabled and port
    // 8 is filter. They stay connected, which lets a test set freewheel or follow_rate between
    // runs and read latency or filter after them.
    for (uint32_t port = 4; port < 9; ++port) lilv_instance_connect_port(instance_, port, controls[port - 4]);
    lilv_instance_activate(instance_);
}

PluginInstance::~PluginInstance() {
    if (!instance_) return;
    lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
}

Stereo PluginInstance::Play(const Stereo& input, uint32_t block) {
    Stereo out;
    for (int side = 0; side < 2; ++side) out.side[side].assign(input.side[0].size(), 0.0f);
    Run(input, out, block);
    return out;
}

// Reconnects the four audio ports at the current offset before each run. block must not be 0, or
// the loop would stand still, and both sides must be as long as input side 0. With 2048 frames in
// blocks of 300 the last run has 248.
void PluginInstance::Run(const Stereo& input, Stereo& output, uint32_t block) {
    if (!instance_) return;
    const size_t frames = input.side[0].size();
    for (size_t at = 0; at < frames; at += block) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, frames - at));
        for (int side = 0; side < 2; ++side) {
            lilv_instance_connect_port(instance_, side, const_cast<float*>(input.side[side].data() + at));
            lilv_instance_connect_port(instance_, 2 + side, output.side[side].data() + at);
        }
        lilv_instance_run(instance_, n);
    }
}

Stereo PluginInstance::ResponseFrom(int from, size_t frames, uint32_t block) {
    // Whole blocks only: a host that promised fixed blocks keeps its promise.
    const size_t total = (frames + 8192 + block - 1) / block * block;
    Stereo in;
    for (int side = 0; side < 2; ++side) in.side[side].assign(total, 0.0f);
    in.side[from][0] = 1.0f;
    Stereo out = Play(in, block);
    // Read after Play, because the plugin reports latency through its port while it runs. A value
    // still at -1 counts as no latency.
    const size_t skip = latency < 0 ? 0 : static_cast<size_t>(latency);
    for (int side = 0; side < 2; ++side) {
        out.side[side].erase(out.side[side].begin(), out.side[side].begin() + static_cast<long>(skip));
        out.side[side].resize(frames);
    }
    return out;
}

bool PluginInstance::Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

std::string PluginInstance::Log() const {
    std::lock_guard lock(mutex_);
    std::string all;
    // Messages are joined with nothing between them beyond the line breaks they carry themselves.
    for (const std::string& line : log_) all += line;
    return all;
}

Stereo Constant(size_t frames, float value) {
    Stereo s;
    for (int side = 0; side < 2; ++side) s.side[side].assign(frames, value);
    return s;
}

}  // namespace zc::engine::test
