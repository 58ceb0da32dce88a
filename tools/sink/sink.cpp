// SPDX-License-Identifier: MIT
#include "sink.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/impl.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "status_file.h"

extern char** environ;

namespace zcsink {

namespace {

// The names filter-chain gives the sink's two streams; tests, docs and the
// status file refer to them.
constexpr char kSinkName[] = "effect_input.zurocontrol";
constexpr char kOutputName[] = "effect_output.zurocontrol";
constexpr char kSinkDescription[] = "ZuroControl";
constexpr char kTargetKey[] = "target.object";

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

const char* StateName(enum pw_node_state state) {
    switch (state) {
        case PW_NODE_STATE_ERROR: return "error";
        case PW_NODE_STATE_CREATING: return "creating";
        case PW_NODE_STATE_SUSPENDED: return "suspended";
        case PW_NODE_STATE_IDLE: return "idle";
        case PW_NODE_STATE_RUNNING: return "running";
    }
    return "unknown";
}

}  // namespace

std::string Sink::Global::Prop(const char* key) const {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

// The "default" metadata: where the session manager reads each stream's
// target, and what it held before we wrote there.
struct Sink::Metadata {
    Sink* sink = nullptr;
    uint32_t id = 0;
    pw_metadata* proxy = nullptr;
    spa_hook listener{};
    struct Entry {
        std::string type, value;
    };
    std::map<uint32_t, Entry> targets;  // subject -> target.object
    std::string configured_sink;        // default.configured.audio.sink

    static int OnProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
        auto* self = static_cast<Metadata*>(data);
        if (key == nullptr) {  // everything cleared
            self->targets.clear();
            return 0;
        }
        if (std::strcmp(key, kTargetKey) == 0) {
            if (value == nullptr)
                self->targets.erase(subject);
            else
                self->targets[subject] = Entry{type ? type : "", value};
        } else if (std::strcmp(key, "default.configured.audio.sink") == 0) {
            // { "name": "<node.name>" }
            self->configured_sink.clear();
            nlohmann::json parsed = nlohmann::json::parse(value ? value : "", nullptr, false);
            if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string())
                self->configured_sink = parsed["name"].get<std::string>();
            self->sink->WriteStatus();
        }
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
    std::string state = "creating";
    bool known = false;  // its properties have arrived

    static void OnInfo(void* data, const struct pw_node_info* info) {
        auto* self = static_cast<Watched*>(data);
        if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) self->state = StateName(info->state);
        auto global = self->sink->globals_.find(self->id);
        if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props && global != self->sink->globals_.end()) {
            const spa_dict_item* item;
            spa_dict_for_each(item, info->props) global->second.props[item->key] = item->value ? item->value : "";
            self->known = true;
            self->sink->Consider(global->second);
        }
        self->sink->WriteStatus();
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

Sink::Sink(Options options) : options_(std::move(options)) {}

Sink::~Sink() {
    nodes_.clear();
    default_metadata_.reset();
    if (registry_) {
        spa_hook_remove(&registry_listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_) {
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

    // filter-chain takes the context's core, ours, rather than a second
    // connection.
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
    if (exit_ == kExitOk && core_ && !moved_.empty()) {
        RestoreTargets();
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
        for (const auto& [node, global] : self->globals_)
            if (global.type == PW_TYPE_INTERFACE_Node) self->RouteStream(node);
    }
}

void Sink::OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const struct spa_dict* props) {
    auto* self = static_cast<Sink*>(data);
    Global global;
    global.id = id;
    global.type = type ? type : "";
    const spa_dict_item* item;
    if (props) spa_dict_for_each(item, props) global.props[item->key] = item->value ? item->value : "";
    self->globals_[id] = global;
    if (global.type == PW_TYPE_INTERFACE_Node)
        self->Bind(id);
    else
        self->Consider(self->globals_[id]);
}

void Sink::OnGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Sink*>(data);
    auto it = self->globals_.find(id);
    if (it == self->globals_.end()) return;
    const bool link = it->second.type == PW_TYPE_INTERFACE_Link;
    self->globals_.erase(it);
    self->moved_.erase(id);
    self->nodes_.erase(id);
    if (self->sink_id_ == id) self->sink_id_ = SPA_ID_INVALID;
    if (self->default_metadata_ && self->default_metadata_->id == id) self->default_metadata_.reset();
    if (link) self->FollowOutput();
    self->WriteStatus();
}

bool Sink::IsOurSink(const Global& global) const { return global.Prop(PW_KEY_NODE_NAME) == kSinkName; }

void Sink::Consider(const Global& global) {
    if (global.type == PW_TYPE_INTERFACE_Metadata) {
        if (global.Prop(PW_KEY_METADATA_NAME) != "default" || default_metadata_) return;
        auto metadata = std::make_unique<Metadata>();
        metadata->sink = this;
        metadata->id = global.id;
        metadata->proxy =
            static_cast<pw_metadata*>(pw_registry_bind(registry_, global.id, PW_TYPE_INTERFACE_Metadata,
                                                       PW_VERSION_METADATA, 0));
        if (!metadata->proxy) return;
        static const pw_metadata_events events = [] {
            pw_metadata_events e = kMetadataEvents;
            e.property = &Metadata::OnProperty;
            return e;
        }();
        pw_metadata_add_listener(metadata->proxy, &metadata->listener, &events, metadata.get());
        default_metadata_ = std::move(metadata);
        // Its current properties arrive first; the streams already there
        // are routed once they have.
        metadata_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        return;
    }
    if (global.type == PW_TYPE_INTERFACE_Link) {
        FollowOutput();
        WriteStatus();
        return;
    }
    if (global.type != PW_TYPE_INTERFACE_Node) return;
    if (IsOurSink(global) && sink_id_ == SPA_ID_INVALID) {
        sink_id_ = global.id;
        // Streams that came before the sink go to it now.
        for (const auto& [id, other] : globals_)
            if (other.type == PW_TYPE_INTERFACE_Node) RouteStream(id);
    } else {
        RouteStream(global.id);
    }
    FollowOutput();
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

// An application's playback stream goes to the sink, unless it chose its
// own target or is a filter (filter-chain, echo-cancel, loopbacks: they
// carry node.link-group; so do our own two streams).
void Sink::RouteStream(uint32_t id) {
    if (!options_.route || sink_id_ == SPA_ID_INVALID || !default_metadata_ || !default_metadata_->proxy || metadata_seq_ >= 0)
        return;
    auto it = globals_.find(id);
    auto bound = nodes_.find(id);
    if (it == globals_.end() || bound == nodes_.end() || !bound->second->known) return;
    const Global& node = it->second;
    if (node.Prop(PW_KEY_MEDIA_CLASS) != "Stream/Output/Audio") return;
    if (!node.Prop(PW_KEY_NODE_LINK_GROUP).empty()) return;
    if (!node.Prop(PW_KEY_TARGET_OBJECT).empty() || !node.Prop(PW_KEY_NODE_TARGET).empty()) return;
    if (moved_.count(id)) return;
    Moved moved;
    auto previous = default_metadata_->targets.find(id);
    if (previous != default_metadata_->targets.end()) {
        // The user moved it somewhere already: theirs to keep.
        if (previous->second.value != kSinkName) return;
        moved.previous_type = previous->second.type;
        moved.previous_value = previous->second.value;
    }
    pw_metadata_set_property(default_metadata_->proxy, id, kTargetKey, "Spa:String", kSinkName);
    moved_[id] = moved;
}

void Sink::RestoreTargets() {
    if (!default_metadata_ || !default_metadata_->proxy) return;
    for (const auto& [id, moved] : moved_) {
        if (moved.previous_value.empty() || moved.previous_value == kSinkName)
            pw_metadata_set_property(default_metadata_->proxy, id, kTargetKey, nullptr, nullptr);
        else
            pw_metadata_set_property(default_metadata_->proxy, id, kTargetKey, moved.previous_type.c_str(),
                                     moved.previous_value.c_str());
    }
    moved_.clear();
}

// The device the sink's output is linked to now: the Audio/Sink that the
// oldest link from our output stream reaches (during a move the new link
// comes before the old one goes).
void Sink::FollowOutput() {
    uint32_t output = SPA_ID_INVALID;
    for (const auto& [id, g] : globals_)
        if (g.type == PW_TYPE_INTERFACE_Node && g.Prop(PW_KEY_NODE_NAME) == kOutputName) output = id;
    std::string device;
    if (output != SPA_ID_INVALID) {
        const std::string out = std::to_string(output);
        for (const auto& [id, g] : globals_) {
            if (g.type != PW_TYPE_INTERFACE_Link || g.Prop(PW_KEY_LINK_OUTPUT_NODE) != out) continue;
            const uint32_t in = static_cast<uint32_t>(std::strtoul(g.Prop(PW_KEY_LINK_INPUT_NODE).c_str(), nullptr, 10));
            auto target = globals_.find(in);
            // A recorder or a monitor is not where the sound goes.
            if (target == globals_.end() || target->second.Prop(PW_KEY_MEDIA_CLASS) != "Audio/Sink") continue;
            device = target->second.Prop(PW_KEY_NODE_NAME);
            break;
        }
    }
    if (device == output_device_) return;
    output_device_ = device;
    if (!device.empty() && device != applied_device_) {
        applied_device_ = device;
        ApplyDevice(device);
    }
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
    nlohmann::json status;
    status["pid"] = static_cast<long>(getpid());
    const bool exists = sink_id_ != SPA_ID_INVALID && nodes_.count(sink_id_);
    status["sink"] = {{"name", kSinkName},
                      {"description", kSinkDescription},
                      {"exists", exists},
                      {"id", exists ? nlohmann::json(sink_id_) : nlohmann::json(nullptr)},
                      {"state", exists ? nodes_.at(sink_id_)->state : "absent"}};
    nlohmann::json device = nullptr;
    nlohmann::json devices = nlohmann::json::array();
    nlohmann::json streams = nlohmann::json::array();
    for (const auto& [id, g] : globals_) {
        if (g.type != PW_TYPE_INTERFACE_Node) continue;
        const std::string cls = g.Prop(PW_KEY_MEDIA_CLASS);
        if (cls == "Audio/Sink" && g.Prop(PW_KEY_NODE_LINK_GROUP).empty()) {
            nlohmann::json d = {{"name", g.Prop(PW_KEY_NODE_NAME)}, {"description", g.Prop(PW_KEY_NODE_DESCRIPTION)}};
            if (g.Prop(PW_KEY_NODE_NAME) == output_device_) device = d;
            devices.push_back(d);
        }
    }
    // Streams linked into the sink: the sound it carries.
    const std::string sink = std::to_string(sink_id_);
    for (const auto& [id, g] : globals_) {
        if (g.type != PW_TYPE_INTERFACE_Link || g.Prop(PW_KEY_LINK_INPUT_NODE) != sink) continue;
        auto from = globals_.find(static_cast<uint32_t>(std::strtoul(g.Prop(PW_KEY_LINK_OUTPUT_NODE).c_str(), nullptr, 10)));
        if (from == globals_.end()) continue;
        nlohmann::json s = {{"id", from->first}, {"name", from->second.Prop(PW_KEY_NODE_NAME)},
                            {"application", from->second.Prop(PW_KEY_APP_NAME)}};
        if (std::find(streams.begin(), streams.end(), s) == streams.end()) streams.push_back(s);
    }
    nlohmann::json moved = nlohmann::json::array();
    for (const auto& [id, m] : moved_) moved.push_back(id);
    status["output"] = device;
    status["devices"] = devices;
    status["streams"] = streams;
    status["moved"] = moved;
    status["default_device"] = default_metadata_ ? default_metadata_->configured_sink : std::string();
    // Names and descriptions are any client's bytes: what is not UTF-8 is
    // replaced rather than thrown about.
    WriteStatusFile(options_.status_path,
                    status.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace zcsink
