// SPDX-License-Identifier: MIT
#include "graph.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/keys.h>
#include <pipewire/link.h>
#include <pipewire/type.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>

namespace zcsink {

namespace {

// What target.object replaced in PipeWire 0.3.64; older clients still set it.
constexpr char kOldTargetKey[] = "node.target";

// Read as the int32 the protocol carries: a value past the enum's range
// may not be loaded as the enum.
const char* StateName(const enum pw_node_state* field) {
    int32_t state;
    static_assert(sizeof state == sizeof *field);
    std::memcpy(&state, field, sizeof state);
    switch (state) {
        case PW_NODE_STATE_ERROR: return "error";
        case PW_NODE_STATE_CREATING: return "creating";
        case PW_NODE_STATE_SUSPENDED: return "suspended";
        case PW_NODE_STATE_IDLE: return "idle";
        case PW_NODE_STATE_RUNNING: return "running";
    }
    return "unknown";
}

// An object.serial as PipeWire writes one ("%" PRIu64).
bool IsSerial(const std::string& text) {
    uint64_t serial = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    auto [stop, error] = std::from_chars(text.data(), end, serial);
    return error == std::errc() && stop == end;
}

// An item without a key names nothing; a value that is null is empty.
void Merge(const struct spa_dict* props, std::map<std::string, std::string>* into) {
    if (props == nullptr) return;
    const struct spa_dict_item* item;
    spa_dict_for_each(item, props) {
        if (item->key != nullptr) (*into)[item->key] = item->value ? item->value : "";
    }
}

}  // namespace

bool ParseId(const std::string& text, uint32_t* id) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, *id);
    return error == std::errc() && stop == end && *id != SPA_ID_INVALID;
}

std::string Graph::Global::Prop(const char* key) const {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

Graph::Effects Graph::OnOwnClient(uint32_t id) {
    Effects effects;
    // A connection's client is one for its whole life.
    if (id == SPA_ID_INVALID || own_client_ != SPA_ID_INVALID) return effects;
    own_client_ = id;
    for (const auto& [node, g] : globals_)
        if (sink_id_ == SPA_ID_INVALID && g.type == PW_TYPE_INTERFACE_Node && g.known && Ours(g, kSinkName))
            TakeSink(node, &effects);
    FollowOutput(&effects);
    effects.status = true;
    return effects;
}

Graph::Effects Graph::OnGlobal(uint32_t id, const char* type, const struct spa_dict* props) {
    Effects effects;
    // Not an id PipeWire gives; here it means "none".
    if (id == SPA_ID_INVALID) return effects;
    Global global;
    global.type = type ? type : "";
    Merge(props, &global.props);
    // The server writes both into the registry's properties over whatever
    // the client asked for; a node's own properties come from the client.
    if (!ParseId(global.Prop(PW_KEY_CLIENT_ID), &global.owner)) global.owner = SPA_ID_INVALID;
    if (IsSerial(global.Prop(PW_KEY_OBJECT_SERIAL))) global.serial = global.Prop(PW_KEY_OBJECT_SERIAL);
    globals_[id] = std::move(global);
    // A node's registry properties are few (not node.link-group, nor
    // target.object): it is bound for the rest, and considered once they
    // arrive.
    if (globals_[id].type == PW_TYPE_INTERFACE_Node)
        effects.bind_node = id;
    else
        Consider(id, &effects);
    return effects;
}

Graph::Effects Graph::OnGlobalRemove(uint32_t id) {
    Effects effects;
    auto it = globals_.find(id);
    if (it == globals_.end()) return effects;
    const bool follow = it->second.type == PW_TYPE_INTERFACE_Link || it->second.type == PW_TYPE_INTERFACE_Node;
    globals_.erase(it);
    moved_.erase(id);
    if (sink_id_ == id) sink_id_ = SPA_ID_INVALID;
    if (metadata_id_ == id) {
        metadata_id_ = SPA_ID_INVALID;
        metadata_ready_ = false;
        targets_.clear();
        configured_sink_.clear();
    }
    if (follow) FollowOutput(&effects);
    effects.status = true;
    return effects;
}

Graph::Effects Graph::OnNodeInfo(uint32_t id, const struct pw_node_info* info) {
    Effects effects;
    auto it = globals_.find(id);
    if (info == nullptr || it == globals_.end()) return effects;
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) it->second.state = StateName(&info->state);
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
        Merge(info->props, &it->second.props);
        it->second.known = true;
        Consider(id, &effects);
    }
    effects.status = true;
    return effects;
}

Graph::Effects Graph::OnMetadataProperty(uint32_t subject, const char* key, const char* type, const char* value) {
    Effects effects;
    if (metadata_id_ == SPA_ID_INVALID) return effects;
    if (key == nullptr) {  // everything cleared
        targets_.clear();
        effects.status = !configured_sink_.empty();
        configured_sink_.clear();
        return effects;
    }
    if (std::strcmp(key, kTargetKey) == 0) {
        if (value == nullptr)
            targets_.erase(subject);
        else
            targets_[subject] = TargetWrite{subject, type ? type : "", value};
    } else if (std::strcmp(key, kConfiguredSinkKey) == 0 && subject == PW_ID_CORE) {
        // { "name": "<node.name>" }; the defaults are the core's, subject 0.
        configured_sink_.clear();
        nlohmann::json parsed = nlohmann::json::parse(value ? value : "", nullptr, false);
        if (parsed.is_object()) {
            auto name = parsed.find("name");
            if (name != parsed.end() && name->is_string()) configured_sink_ = name->get<std::string>();
        }
        effects.status = true;
    }
    return effects;
}

Graph::Effects Graph::OnMetadataReady() {
    Effects effects;
    if (metadata_id_ == SPA_ID_INVALID || metadata_ready_) return effects;
    metadata_ready_ = true;
    for (const auto& [id, global] : globals_)
        if (global.type == PW_TYPE_INTERFACE_Node) RouteStream(id, &effects);
    return effects;
}

Graph::Effects Graph::RestoreTargets() {
    Effects effects;
    if (metadata_id_ == SPA_ID_INVALID) return effects;
    for (const auto& [id, moved] : moved_) {
        if (moved.previous_value.empty() || OurTarget(moved.previous_value))
            effects.targets.push_back(TargetWrite{id, "", ""});
        else
            effects.targets.push_back(TargetWrite{id, moved.previous_type, moved.previous_value});
    }
    moved_.clear();
    return effects;
}

void Graph::Consider(uint32_t id, Effects* effects) {
    const Global& global = globals_.at(id);
    if (global.type == PW_TYPE_INTERFACE_Metadata) {
        if (global.Prop(PW_KEY_METADATA_NAME) != "default" || metadata_id_ != SPA_ID_INVALID) return;
        metadata_id_ = id;
        metadata_ready_ = false;
        effects->bind_metadata = id;
        return;
    }
    if (global.type == PW_TYPE_INTERFACE_Link) {
        FollowOutput(effects);
        effects->status = true;
        return;
    }
    if (global.type != PW_TYPE_INTERFACE_Node) return;
    if (sink_id_ == SPA_ID_INVALID && Ours(global, kSinkName))
        TakeSink(id, effects);
    else
        RouteStream(id, effects);
    FollowOutput(effects);
}

// Another client's node of the same name is not the sink, whenever it came.
bool Graph::Ours(const Global& node, const char* name) const {
    return own_client_ != SPA_ID_INVALID && node.owner == own_client_ && node.Prop(PW_KEY_NODE_NAME) == name;
}

void Graph::TakeSink(uint32_t id, Effects* effects) {
    sink_id_ = id;
    // By serial, which only this node has: a session manager looks a name
    // up among every node of that name.
    const Global& sink = globals_.at(id);
    sink_target_ = sink.serial.empty() ? TargetWrite{0, "Spa:String", kSinkName} : TargetWrite{0, "Spa:Id", sink.serial};
    our_targets_.insert(sink_target_.value);
    // The streams moved to the sink before it was re-bound follow it, unless
    // someone moved them elsewhere since.
    for (const auto& [stream, moved] : moved_) {
        auto now = targets_.find(stream);
        if (now != targets_.end() && OurTarget(now->second.value) && now->second.value != sink_target_.value)
            effects->targets.push_back(TargetWrite{stream, sink_target_.type, sink_target_.value});
    }
    // Streams that came before the sink go to it now.
    for (const auto& [other, g] : globals_)
        if (g.type == PW_TYPE_INTERFACE_Node) RouteStream(other, effects);
}

// The sink's name is what targets of ours said before they named its serial.
bool Graph::OurTarget(const std::string& value) const {
    return value == kSinkName || our_targets_.count(value) > 0;
}

// An application's playback stream goes to the sink, unless it chose its
// own target or is a filter (filter-chain, echo-cancel, loopbacks: they
// carry node.link-group; so do our own two streams).
void Graph::RouteStream(uint32_t id, Effects* effects) {
    if (!route_ || sink_id_ == SPA_ID_INVALID || !metadata_ready_) return;
    auto it = globals_.find(id);
    if (it == globals_.end() || !it->second.known) return;
    const Global& node = it->second;
    if (node.Prop(PW_KEY_MEDIA_CLASS) != "Stream/Output/Audio") return;
    if (!node.Prop(PW_KEY_NODE_LINK_GROUP).empty()) return;
    if (!node.Prop(PW_KEY_TARGET_OBJECT).empty() || !node.Prop(kOldTargetKey).empty()) return;
    if (moved_.count(id)) return;
    Moved moved;
    auto previous = targets_.find(id);
    if (previous != targets_.end()) {
        // The user moved it somewhere already: theirs to keep.
        if (!OurTarget(previous->second.value)) return;
        moved.previous_type = previous->second.type;
        moved.previous_value = previous->second.value;
    }
    effects->targets.push_back(TargetWrite{id, sink_target_.type, sink_target_.value});
    moved_[id] = moved;
}

uint32_t Graph::LinkEnd(const Global& link, const char* key) const {
    uint32_t id = SPA_ID_INVALID;
    return ParseId(link.Prop(key), &id) ? id : SPA_ID_INVALID;
}

// The Audio/Sink that the oldest link from `node` reaches (during a move the
// new link comes before the old one goes). A recorder or a monitor is not
// where the sound goes; nor is a node of our sink's name, linked back to by
// a client.
uint32_t Graph::DeviceLinkedFrom(uint32_t node) const {
    for (const auto& [id, g] : globals_) {
        if (g.type != PW_TYPE_INTERFACE_Link || LinkEnd(g, PW_KEY_LINK_OUTPUT_NODE) != node) continue;
        auto target = globals_.find(LinkEnd(g, PW_KEY_LINK_INPUT_NODE));
        if (target != globals_.end() && target->second.type == PW_TYPE_INTERFACE_Node &&
            target->second.Prop(PW_KEY_MEDIA_CLASS) == "Audio/Sink" && target->second.Prop(PW_KEY_NODE_NAME) != kSinkName)
            return target->first;
    }
    return SPA_ID_INVALID;
}

// A filter's (filter-chain, loopback, echo-cancel) stream that plays what
// its sink `input` takes: of the same link group and the same owner.
uint32_t Graph::FilterOutput(uint32_t input) const {
    const Global& sink = globals_.at(input);
    for (const auto& [id, g] : globals_)
        if (id != input && g.type == PW_TYPE_INTERFACE_Node && g.owner == sink.owner &&
            g.Prop(PW_KEY_NODE_LINK_GROUP) == sink.Prop(PW_KEY_NODE_LINK_GROUP) &&
            g.Prop(PW_KEY_MEDIA_CLASS) == "Stream/Output/Audio")
            return id;
    return SPA_ID_INVALID;
}

// The device the sink's output reaches now, past any filter in between (an
// equaliser, say): the selection belongs to what the user listens on, and
// the status lists devices, not filters. A chain that reaches no device, or
// comes round to itself, reaches none.
void Graph::FollowOutput(Effects* effects) {
    uint32_t from = SPA_ID_INVALID;
    for (const auto& [id, g] : globals_)
        if (g.type == PW_TYPE_INTERFACE_Node && Ours(g, kOutputName)) {
            from = id;
            break;
        }
    std::string device;
    std::set<uint32_t> passed;
    while (from != SPA_ID_INVALID && passed.insert(from).second) {
        const uint32_t to = DeviceLinkedFrom(from);
        if (to == SPA_ID_INVALID) break;
        const Global& reached = globals_.at(to);
        if (reached.Prop(PW_KEY_NODE_LINK_GROUP).empty()) {
            device = reached.Prop(PW_KEY_NODE_NAME);
            break;
        }
        from = FilterOutput(to);
    }
    if (device == output_device_) return;
    output_device_ = device;
    if (!device.empty() && device != applied_device_) {
        applied_device_ = device;
        effects->apply_device = device;
    }
}

nlohmann::json Graph::Status(long pid) const {
    nlohmann::json status;
    status["pid"] = pid;
    const bool exists = sink_id_ != SPA_ID_INVALID;
    status["sink"] = {{"name", kSinkName},
                      {"description", kSinkDescription},
                      {"exists", exists},
                      {"id", exists ? nlohmann::json(sink_id_) : nlohmann::json(nullptr)},
                      {"state", exists ? globals_.at(sink_id_).state : "absent"}};
    nlohmann::json device = nullptr;
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& [id, g] : globals_) {
        if (g.type != PW_TYPE_INTERFACE_Node || g.Prop(PW_KEY_MEDIA_CLASS) != "Audio/Sink" ||
            !g.Prop(PW_KEY_NODE_LINK_GROUP).empty())
            continue;
        nlohmann::json d = {{"name", g.Prop(PW_KEY_NODE_NAME)}, {"description", g.Prop(PW_KEY_NODE_DESCRIPTION)}};
        if (g.Prop(PW_KEY_NODE_NAME) == output_device_) device = d;
        devices.push_back(std::move(d));
    }
    // Streams linked into the sink, each once: the sound it carries.
    nlohmann::json streams = nlohmann::json::array();
    std::set<uint32_t> listed;
    if (exists) {
        for (const auto& [id, g] : globals_) {
            if (g.type != PW_TYPE_INTERFACE_Link || LinkEnd(g, PW_KEY_LINK_INPUT_NODE) != sink_id_) continue;
            auto from = globals_.find(LinkEnd(g, PW_KEY_LINK_OUTPUT_NODE));
            if (from == globals_.end() || from->second.type != PW_TYPE_INTERFACE_Node ||
                !listed.insert(from->first).second)
                continue;
            streams.push_back({{"id", from->first},
                               {"name", from->second.Prop(PW_KEY_NODE_NAME)},
                               {"application", from->second.Prop(PW_KEY_APP_NAME)}});
        }
    }
    nlohmann::json moved = nlohmann::json::array();
    for (const auto& [id, m] : moved_) moved.push_back(id);
    status["output"] = device;
    status["devices"] = devices;
    status["streams"] = streams;
    status["moved"] = moved;
    status["default_device"] = configured_sink_;
    return status;
}

}  // namespace zcsink
