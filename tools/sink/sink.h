// SPDX-License-Identifier: MIT
// The "ZuroControl" sink as a PipeWire client of its own: filter-chain with
// the convolver loaded into this process's context, the application streams
// moved to it through the session manager's metadata, and the device its
// output reaches watched so that the selection stored for that device is
// applied.
#pragma once

#include <pipewire/impl.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "graph.h"

namespace zcsink {

struct Options {
    std::string zcctl = "zcctl";  // runs `device apply` when the device changes
    bool route = true;            // move application streams to the sink
    std::string status_path;      // empty: no status file
};

// Outcome of Run, the process's exit status.
enum Exit : int {
    kExitOk = 0,
    kExitFailure = 1,       // PipeWire went away or refused us while running
    kExitNoPipeWire = 69,   // no PipeWire to connect to (EX_UNAVAILABLE)
    kExitNoConvolver = 78,  // filter-chain or the plugin is missing (EX_CONFIG)
};

class Sink {
public:
    explicit Sink(Options options);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Connects, sets the sink up and runs until Quit (a signal) or until
    // PipeWire fails; then gives the moved streams their targets back.
    // Prints one line on stderr when it cannot start.
    int Run();
    void Quit();

private:
    struct Metadata;
    struct Watched;

    static void OnGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const struct spa_dict* props);
    static void OnGlobalRemove(void* data, uint32_t id);
    static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void OnCoreDone(void* data, uint32_t id, int seq);

    void Carry(const Graph::Effects& effects);
    void Bind(uint32_t id);
    void BindMetadata(uint32_t id);
    void SetTarget(const Graph::TargetWrite& write);
    void ApplyDevice(const std::string& device);
    void WriteStatus();  // soon, once the loop is idle
    void WriteStatusNow();

    Options options_;
    pw_main_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_impl_module* filter_chain_ = nullptr;
    spa_hook core_listener_{};
    spa_hook client_listener_{};
    spa_hook registry_listener_{};
    spa_hook module_listener_{};
    spa_source* status_idle_ = nullptr;
    int exit_ = kExitOk;
    int metadata_seq_ = -1;  // the metadata's properties are in
    int final_seq_ = -1;     // the restored targets are in

    Graph graph_;
    // The proxies of the nodes and of the "default" metadata the graph
    // asked for.
    std::map<uint32_t, std::unique_ptr<Watched>> nodes_;
    std::unique_ptr<Metadata> default_metadata_;
};

}  // namespace zcsink
