// SPDX-License-Identifier: MIT
// What running engines and zurocontrol-sink say about themselves: small
// JSON files under $XDG_RUNTIME_DIR/zurocontrol/, each written whole
// (temporary file, then rename) by the process it describes. Another
// process writes them, so they are read as hostile: bounded size, a regular
// file of ours, every field of the expected type and range, and the writer
// still alive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zcctl {

// Largest file read; anything longer is not one of ours.
inline constexpr size_t kMaxRuntimeFile = 64 * 1024;

// "$XDG_RUNTIME_DIR/zurocontrol", or "" when XDG_RUNTIME_DIR is unset or
// not absolute.
std::string RuntimeDirectory();

// The file's bytes when it is a regular file (not a link) owned by this
// user and no longer than kMaxRuntimeFile; the reason otherwise.
std::optional<std::string> ReadRuntimeFile(const std::string& path, std::string* why);

// A process of that id exists (it may be another user's).
bool ProcessAlive(int64_t pid);

struct EngineState {
    std::string file;  // engine-<pid>-<n>.json
    int64_t pid = 0;
    int64_t instance = 0;
    std::string host;  // the program the engine runs in
    int64_t rate = 0;
    int64_t block = 0;    // the longest block the host said it would run
    int64_t cycle = 0;    // frames of the last cycle run: the quantum
    int64_t latency = 0;  // frames
    bool enabled = true;
    // What plays: "pass-through", "built-in" (handle) or "installed".
    std::string kind;
    int64_t handle = -1;
    std::string what;  // "small room at 48000 Hz", "installed filter (48000 Hz, true stereo, 2048 frames)"
    std::string speaker;  // installed: the selection it was delivered for
    int64_t effect = 0;
    std::string refusal;  // the last filter refused and why; "" for none
    int64_t refusal_at = 0;
    uint64_t late_cycles = 0;
    uint64_t nonfinite_blocks = 0;
    int64_t updated = 0;  // seconds since the epoch
};

// An engine file's text, checked field by field; the reason when it is
// not one. `file` is the name it was read under, whose pid and instance
// must be the document's.
std::optional<EngineState> ParseEngineState(std::string_view text, std::string_view file, std::string* why);
nlohmann::ordered_json EngineJson(const EngineState& state);

// zurocontrol-sink's sink.json (tools/sink writes it).
struct SinkDevice {
    std::string name, description;
};
struct SinkStream {
    int64_t id = 0;
    std::string name, application;
};
struct SinkStatus {
    int64_t pid = 0;
    bool exists = false;  // the sink node is there
    int64_t id = -1;
    std::string state;  // running, idle, suspended, ...
    std::optional<SinkDevice> output;  // the device its output reaches
    std::string default_device;        // the configured default, by node.name
    std::vector<SinkDevice> devices;   // every output device
    std::vector<SinkStream> streams;   // what plays into it
    size_t moved = 0;                  // streams it moved to itself
};
std::optional<SinkStatus> ParseSinkStatus(std::string_view text, std::string* why);

struct SkippedFile {
    std::string file;
    std::string reason;
};
// Every live engine's state, by pid and instance; files of dead processes
// and files that are not engine states go to `skipped`.
std::vector<EngineState> ReadEngines(const std::string& directory, std::vector<SkippedFile>* skipped);

}  // namespace zcctl
