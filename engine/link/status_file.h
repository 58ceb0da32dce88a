// SPDX-License-Identifier: MIT
// Each instance's word on what it plays, for zcctl engines, the binding and
// the settings app, whatever host runs it: a small JSON file,
// $XDG_RUNTIME_DIR/zurocontrol/engine-<pid>-<n>.json, replaced whole (a
// temporary file renamed over it) whenever what it says changes, and
// removed when the instance goes. Written by the link's worker,
// never the audio thread. Readers skip the files of processes that are gone,
// so a crash leaves nothing that is believed.
#pragma once

#include <cstdint>
#include <string>

namespace zc::engine {

struct EngineReport {
    uint32_t rate = 0;
    uint32_t block = 0;    // the longest block the host promised
    uint32_t cycle = 0;    // frames of the host's last cycle: the quantum
    uint32_t latency = 0;  // frames
    bool enabled = true;
    std::string kind = "pass-through";  // "pass-through", "built-in", "installed"
    int32_t handle = 0;                 // built-in
    std::string what;                   // "small room at 48000 Hz"
    std::string speaker;                // installed: the selection it was loaded for
    int32_t effect = 0;
    std::string refusal;  // the last filter refused, and why; "" for none
    int64_t refusal_at = 0;
    uint64_t late_cycles = 0;
    uint64_t nonfinite_blocks = 0;
    bool operator==(const EngineReport&) const = default;
};

// The file's text.
std::string RenderEngineReport(const EngineReport& report, long pid, unsigned instance, const std::string& host,
                               int64_t updated);

class StatusFile {
public:
    // "$XDG_RUNTIME_DIR/zurocontrol", or "" (no file) without it.
    static std::string DefaultDirectory();

    // The next instance number of this process names the file.
    explicit StatusFile(std::string directory = DefaultDirectory());
    ~StatusFile();  // removes the file
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    // Writes the report when it differs from the one written last; a change
    // of the counters alone waits a second after the last write. False when
    // the write failed (it is tried again at the next call).
    bool Publish(const EngineReport& report);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    unsigned instance_ = 0;
    std::string host_;
    bool written_ = false;
    EngineReport last_;
    int64_t last_write_ms_ = 0;
};

}  // namespace zc::engine
