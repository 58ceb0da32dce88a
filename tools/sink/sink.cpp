// SPDX-License-Identifier: MIT
#include "sink.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/impl.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "status_file.h"

extern char** environ;

namespace zcsink {

namespace {

// filter-chain with the convolver, stereo, its output left unconnected to
// anything in particular: the session manager links it to the default
// device and moves it when the default changes.
constexpr char kFilterChainArgs[] = R"({
  node.description = "ZuroControl"
  media.name       = "ZuroControl"
  filter.graph = {
    nodes = [
      { type = lv2 name = zurocontrol plugin = "urn:zurocontrol:convolver"
        control = { "enabled" = 1 "follow_rate" = 1 } }
    ]
  }
  audio.channels = 2
  audio.position = [ FL FR ]
  capture.props  = { node.name = "effect_input.zurocontrol" media.class = Audio/Sink }
  playback.props = { node.name = "effect_output.zurocontrol" node.passive = true }
})";

void Fail(const std::string& line) { std::fprintf(stderr, "zurocontrol-sink: %s\n", line.c_str()); }

}  // namespace

// The "default" metadata: where the session manager reads each stream's
// target and the configured default device.
struct Sink::Metadata {
    Sink* sink = nullptr;
    uint32_t id = 0;
    pw_metadata* proxy = nullptr;
    spa_hook listener{};

    static int OnProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
        auto* self = static_cast<Metadata*>(data);
        self->sink->Carry(self->sink->graph_.OnMetadataProperty(subject, key, type, value));
        return 0;
    }
    ~Metadata() {
        spa_hook_remove(&listener);
        if (proxy) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
    }
};

// A node, bound for its whole set of properties and its state.
struct Sink::Watched {
    Sink* sink = nullptr;
    uint32_t id = 0;
    pw_node* proxy = nullptr;
    spa_hook listener{};

    static void OnInfo(void* data, const struct pw_node_info* info) {
        auto* self = static_cast<Watched*>(data);
        self->sink->Carry(self->sink->graph_.OnNodeInfo(self->id, info));
    }
    ~Watched() {
        spa_hook_remove(&listener);
        if (proxy) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
    }
};

namespace {

const pw_metadata_events kMetadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = nullptr;
    return events;
}();

const pw_node_events kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    return events;
}();

}  // namespace

Sink::Sink(Options options) : options_(std::move(options)), graph_(options_.route) {}

Sink::~Sink() {
    nodes_.clear();
    default_metadata_.reset();
    if (registry_) {
        spa_hook_remove(&registry_listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_) {
        pw_context_set_object(context_, PW_TYPE_INTERFACE_Core, nullptr);
        spa_hook_remove(&client_listener_);
        spa_hook_remove(&core_listener_);
        pw_core_disconnect(core_);
    }
    if (context_) pw_context_destroy(context_);
    if (status_idle_) pw_loop_destroy_source(pw_main_loop_get_loop(loop_), status_idle_);
    if (loop_) pw_main_loop_destroy(loop_);
    if (!options_.status_path.empty()) RemoveStatus(options_.status_path);
}

void Sink::Quit() {
    if (loop_) pw_main_loop_quit(loop_);
}

int Sink::Run() {
    loop_ = pw_main_loop_new(nullptr);
    if (!loop_) {
        Fail(std::string("cannot make a main loop: ") + std::strerror(errno));
        return kExitFailure;
    }
    for (int signal_number : {SIGINT, SIGTERM})
        pw_loop_add_signal(
            pw_main_loop_get_loop(loop_), signal_number,
            [](void* data, int) { static_cast<Sink*>(data)->Quit(); }, this);
    pw_loop_add_signal(
        pw_main_loop_get_loop(loop_), SIGCHLD,
        [](void*, int) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        },
        nullptr);
    // client-rt.conf: the modules a client needs to offer nodes (client-node,
    // adapter) and real-time priority for the thread that runs the plugin.
    context_ = pw_context_new(pw_main_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME,
                                                "zurocontrol-sink", nullptr),
                              0);
    if (!context_) {
        Fail(std::string("cannot make a PipeWire context: ") + std::strerror(errno));
        return kExitFailure;
    }
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        Fail(std::string("cannot connect to PipeWire (is it running for this user?): ") + std::strerror(errno));
        return kExitNoPipeWire;
    }
    static const pw_core_events core_events = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = &Sink::OnCoreError;
        events.done = &Sink::OnCoreDone;
        return events;
    }();
    pw_core_add_listener(core_, &core_listener_, &core_events, this);

    // The server binds our client object when we connect and tells its
    // global id: the owner of the nodes filter-chain makes through our core.
    static const pw_proxy_events client_events = [] {
        pw_proxy_events events{};
        events.version = PW_VERSION_PROXY_EVENTS;
        events.bound = [](void* data, uint32_t global_id) {
            auto* self = static_cast<Sink*>(data);
            self->Carry(self->graph_.OnOwnClient(global_id));
        };
        return events;
    }();
    auto* client = reinterpret_cast<pw_proxy*>(pw_core_get_client(core_));
    pw_proxy_add_listener(client, &client_listener_, &client_events, this);
    Carry(graph_.OnOwnClient(pw_proxy_get_bound_id(client)));

    // filter-chain takes the core the context offers, ours, rather than a
    // second connection: its nodes are then our client's, which is how the
    // graph tells them from other clients' nodes of the same names.
    pw_context_set_object(context_, PW_TYPE_INTERFACE_Core, core_);
    filter_chain_ = pw_context_load_module(context_, "libpipewire-module-filter-chain", kFilterChainArgs, nullptr);
    if (!filter_chain_) {
        const int error = errno;
        Fail(std::string("cannot load the ZuroControl convolver (LV2 plugin urn:zurocontrol:convolver) into "
                         "PipeWire's filter-chain; are zurocontrol-lv2 and libpipewire-0.3-modules installed? (") +
             std::strerror(error) + ")");
        return kExitNoConvolver;
    }
    static const pw_impl_module_events module_events = [] {
        pw_impl_module_events events{};
        events.version = PW_VERSION_IMPL_MODULE_EVENTS;
        events.destroy = [](void* data) {
            auto* self = static_cast<Sink*>(data);
            self->filter_chain_ = nullptr;
            Fail("filter-chain stopped: the sink is gone");
            self->exit_ = kExitFailure;
            self->Quit();
        };
        return events;
    }();
    pw_impl_module_add_listener(filter_chain_, &module_listener_, &module_events, this);

    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registry_events = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = &Sink::OnGlobal;
        events.global_remove = &Sink::OnGlobalRemove;
        return events;
    }();
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
    WriteStatus();

    pw_main_loop_run(loop_);

    // Give the streams back the targets they had, and wait until the
    // server has them before the connection goes.
    if (filter_chain_) spa_hook_remove(&module_listener_);
    if (exit_ == kExitOk && core_ && graph_.moved_any()) {
        Carry(graph_.RestoreTargets());
        final_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        // A server that does not answer does not keep us: two seconds.
        spa_source* timer = pw_loop_add_timer(
            pw_main_loop_get_loop(loop_), [](void* data, uint64_t) { static_cast<Sink*>(data)->Quit(); }, this);
        timespec two_seconds{2, 0};
        pw_loop_update_timer(pw_main_loop_get_loop(loop_), timer, &two_seconds, nullptr, false);
        pw_main_loop_run(loop_);
        pw_loop_destroy_source(pw_main_loop_get_loop(loop_), timer);
    }
    return exit_;
}

void Sink::OnCoreError(void* data, uint32_t id, int seq, int res, const char* message) {
    auto* self = static_cast<Sink*>(data);
    (void)seq;
    if (id == PW_ID_CORE) {
        Fail(std::string("PipeWire: ") + (message ? message : spa_strerror(res)));
        self->exit_ = kExitFailure;
        self->Quit();
    }
}

void Sink::OnCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Sink*>(data);
    if (id != PW_ID_CORE) return;
    if (seq == self->final_seq_) {
        self->Quit();
    } else if (seq == self->metadata_seq_) {
        self->metadata_seq_ = -1;
        self->Carry(self->graph_.OnMetadataReady());
    }
}

void Sink::OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const struct spa_dict* props) {
    auto* self = static_cast<Sink*>(data);
    self->Carry(self->graph_.OnGlobal(id, type, props));
}

void Sink::OnGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Sink*>(data);
    self->nodes_.erase(id);
    if (self->default_metadata_ && self->default_metadata_->id == id) self->default_metadata_.reset();
    self->Carry(self->graph_.OnGlobalRemove(id));
}

void Sink::Carry(const Graph::Effects& effects) {
    if (effects.bind_node != SPA_ID_INVALID) Bind(effects.bind_node);
    if (effects.bind_metadata != SPA_ID_INVALID) BindMetadata(effects.bind_metadata);
    for (const Graph::TargetWrite& write : effects.targets) SetTarget(write);
    if (!effects.apply_device.empty()) ApplyDevice(effects.apply_device);
    if (effects.status) WriteStatus();
}

void Sink::Bind(uint32_t id) {
    auto node = std::make_unique<Watched>();
    node->sink = this;
    node->id = id;
    node->proxy = static_cast<pw_node*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!node->proxy) return;
    static const pw_node_events events = [] {
        pw_node_events e = kNodeEvents;
        e.info = &Watched::OnInfo;
        return e;
    }();
    pw_node_add_listener(node->proxy, &node->listener, &events, node.get());
    nodes_[id] = std::move(node);
}

void Sink::BindMetadata(uint32_t id) {
    auto metadata = std::make_unique<Metadata>();
    metadata->sink = this;
    metadata->id = id;
    metadata->proxy =
        static_cast<pw_metadata*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!metadata->proxy) return;
    static const pw_metadata_events events = [] {
        pw_metadata_events e = kMetadataEvents;
        e.property = &Metadata::OnProperty;
        return e;
    }();
    pw_metadata_add_listener(metadata->proxy, &metadata->listener, &events, metadata.get());
    default_metadata_ = std::move(metadata);
    // Its current properties arrive first; the streams already there are
    // routed once they have.
    metadata_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void Sink::SetTarget(const Graph::TargetWrite& write) {
    if (!default_metadata_ || !default_metadata_->proxy) return;
    if (write.value.empty())
        pw_metadata_set_property(default_metadata_->proxy, write.subject, kTargetKey, nullptr, nullptr);
    else
        pw_metadata_set_property(default_metadata_->proxy, write.subject, kTargetKey, write.type.c_str(),
                                 write.value.c_str());
}

// The selection stored for the device is applied by zcctl, through the
// ordinary setters, so that every client hears of it and the engine
// crossfades as for any other change; a device with no entry changes
// nothing. It runs beside the loop, which collects its exit (SIGCHLD).
void Sink::ApplyDevice(const std::string& device) {
    // "--": a node may be named like an option.
    std::vector<std::string> args = {options_.zcctl, "device", "apply", "--", device};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, options_.zcctl.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) Fail("cannot run " + options_.zcctl + " to apply the selection of " + device + ": " + std::strerror(rc));
}

void Sink::WriteStatus() {
    if (options_.status_path.empty() || !loop_) return;
    if (!status_idle_) {
        status_idle_ = pw_loop_add_idle(
            pw_main_loop_get_loop(loop_), true,
            [](void* data) {
                auto* self = static_cast<Sink*>(data);
                pw_loop_enable_idle(pw_main_loop_get_loop(self->loop_), self->status_idle_, false);
                self->WriteStatusNow();
            },
            this);
    } else {
        pw_loop_enable_idle(pw_main_loop_get_loop(loop_), status_idle_, true);
    }
}

void Sink::WriteStatusNow() {
    // Names and descriptions are any client's bytes: what is not UTF-8 is
    // replaced rather than thrown about.
    WriteStatusFile(options_.status_path, graph_.Status(static_cast<long>(getpid()))
                                                  .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                                              "\n");
}

}  // namespace zcsink
