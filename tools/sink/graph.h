// SPDX-License-Identifier: MIT
// The sink's reading of the PipeWire graph: the globals the registry
// announces, the properties and state of the nodes it binds, the "default"
// metadata; and what follows from them: which streams to move to the sink,
// which device's selection to apply, what the status file says. It takes
// exactly what libpipewire hands the sink's callbacks, and holds no
// connection, so that tests and the fuzz target drive it as PipeWire does.
// Every property and metadata value is any client's bytes.
#pragma once

#include <pipewire/node.h>
#include <spa/utils/defs.h>
#include <spa/utils/dict.h>

#include <cstdint>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zcsink {

// The names filter-chain gives the sink's two streams; tests, docs and the
// status file refer to them. Any client may give its nodes these names: the
// sink's own are the ones its own client owns.
inline constexpr char kSinkName[] = "effect_input.zurocontrol";
inline constexpr char kOutputName[] = "effect_output.zurocontrol";
inline constexpr char kSinkDescription[] = "ZuroControl";
inline constexpr char kTargetKey[] = "target.object";
inline constexpr char kConfiguredSinkKey[] = "default.configured.audio.sink";

// A global id as PipeWire writes one in a property ("%u"): all decimal
// digits, within 32 bits, and not SPA_ID_INVALID.
bool ParseId(const std::string& text, uint32_t* id);

class Graph {
public:
    // A write to the "default" metadata: target.object of `subject`; an
    // empty type and value remove the key.
    struct TargetWrite {
        uint32_t subject = 0;
        std::string type, value;
    };
    // What the sink is to do after an event.
    struct Effects {
        uint32_t bind_node = SPA_ID_INVALID;      // bind it, then feed OnNodeInfo
        uint32_t bind_metadata = SPA_ID_INVALID;  // bind it, then OnMetadataProperty, OnMetadataReady
        std::vector<TargetWrite> targets;
        std::string apply_device;  // node.name whose stored selection to apply
        bool status = false;       // the status changed
    };

    explicit Graph(bool route) : route_(route) {}

    // The global id of the sink's own client (the bound id of its core's
    // client proxy): the owner of the sink's nodes. Until it is known no
    // node is taken as the sink's.
    Effects OnOwnClient(uint32_t id);
    // pw_registry_events
    Effects OnGlobal(uint32_t id, const char* type, const struct spa_dict* props);
    Effects OnGlobalRemove(uint32_t id);
    // pw_node_events.info of a node bound for bind_node.
    Effects OnNodeInfo(uint32_t id, const struct pw_node_info* info);
    // pw_metadata_events.property of the metadata bound for bind_metadata
    // (key null: all cleared; value null: the key removed).
    Effects OnMetadataProperty(uint32_t subject, const char* key, const char* type, const char* value);
    // The metadata's properties as they were at the bind are in: streams
    // are moved from now on.
    Effects OnMetadataReady();
    // The targets the moved streams had before, given back.
    Effects RestoreTargets();

    bool moved_any() const { return !moved_.empty(); }
    uint32_t metadata_id() const { return metadata_id_; }
    // The status file's content, for a sink of process `pid`.
    nlohmann::json Status(long pid) const;

private:
    struct Global {
        std::string type;
        std::map<std::string, std::string> props;
        // As the server announced them, which no client can set: the
        // owning client (none for the daemon's own) and the serial.
        uint32_t owner = SPA_ID_INVALID;
        std::string serial;
        std::string state = "creating";  // nodes
        bool known = false;              // a node's own properties have arrived
        std::string Prop(const char* key) const;
    };
    struct Moved {
        std::string previous_type, previous_value;
    };

    void Consider(uint32_t id, Effects* effects);
    bool Ours(const Global& node, const char* name) const;
    void TakeSink(uint32_t id, Effects* effects);
    bool OurTarget(const std::string& value) const;
    void RouteStream(uint32_t id, Effects* effects);
    void FollowOutput(Effects* effects);
    uint32_t LinkEnd(const Global& link, const char* key) const;
    uint32_t DeviceLinkedFrom(uint32_t node) const;
    uint32_t FilterOutput(uint32_t input) const;

    bool route_;
    std::map<uint32_t, Global> globals_;
    uint32_t own_client_ = SPA_ID_INVALID;
    uint32_t sink_id_ = SPA_ID_INVALID;
    TargetWrite sink_target_;  // how a target names the sink now
    // Every value a target of ours had this run: the sink re-bound has a
    // new serial, and a stream still on an old one is still ours.
    std::set<std::string> our_targets_;
    uint32_t metadata_id_ = SPA_ID_INVALID;
    bool metadata_ready_ = false;
    std::map<uint32_t, TargetWrite> targets_;  // subject -> its target.object now
    std::string configured_sink_;              // default.configured.audio.sink's name
    // Streams this run moved, with the target they had before (empty: none).
    std::map<uint32_t, Moved> moved_;
    std::string output_device_;  // node.name of the device the output reaches
    std::string applied_device_;
};

}  // namespace zcsink
