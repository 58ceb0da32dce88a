// SPDX-License-Identifier: MIT
// The sink's reading of the PipeWire graph (zcsink::Graph), fed a session of
// registry, node and metadata events as libpipewire hands them to the
// sink's callbacks: C strings, any of them null, in dictionaries of any
// size. One event a line, fields split by '|', "~" for a null string:
//   G|id|type|key=value|...       a global (Node, Link, Metadata: PipeWire's
//                                 interface; other types as written)
//   I|id|change mask|state|key=value|...   a bound node's info
//   M|subject|key|type|value      a property of the bound metadata
//   R|id   a global removed;  D   the metadata read;  X   targets restored
//   C|id   the sink's own client's id, as the server binds it
// A pair without '=' has a null value. Besides crashes and sanitizer
// reports it checks what the sink would do: no node but one its own client
// announced taken as the sink, only that node's serial (or, with none, the
// sink's name) written as a target, each stream moved once (again only to
// follow the sink re-bound) and given back once, a device applied only when
// it changes, and a status that is JSON naming the moved streams.
#include <pipewire/extensions/metadata.h>
#include <pipewire/keys.h>
#include <pipewire/link.h>
#include <pipewire/type.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "graph.h"

namespace {

std::vector<std::string_view> Split(std::string_view text, char by) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t next = text.find(by, at);
        parts.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return parts;
        at = next + 1;
    }
}

uint32_t Number(std::string_view text) {
    uint32_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// Owns the C strings of one event.
struct Strings {
    std::vector<std::string> held;
    std::vector<bool> null;
    size_t Add(std::string_view text) {
        held.emplace_back(text);
        null.push_back(text == "~");
        return held.size() - 1;
    }
    const char* At(size_t i) const { return null[i] ? nullptr : held[i].c_str(); }
};

struct Dict {
    Strings strings;
    std::vector<spa_dict_item> items;
    spa_dict dict{};
    explicit Dict(const std::vector<std::string_view>& pairs) {
        std::vector<std::pair<size_t, std::optional<size_t>>> at;
        for (std::string_view pair : pairs) {
            const size_t eq = pair.find('=');
            const size_t key = strings.Add(pair.substr(0, eq));
            at.emplace_back(key, eq == std::string_view::npos ? std::nullopt
                                                              : std::optional<size_t>(strings.Add(pair.substr(eq + 1))));
        }
        for (const auto& [key, value] : at)
            items.push_back(spa_dict_item{strings.At(key), value ? strings.At(*value) : nullptr});
        dict.n_items = static_cast<uint32_t>(items.size());
        dict.items = items.data();
    }
};

std::string Type(std::string_view code) {
    if (code == "Node") return PW_TYPE_INTERFACE_Node;
    if (code == "Link") return PW_TYPE_INTERFACE_Link;
    if (code == "Metadata") return PW_TYPE_INTERFACE_Metadata;
    return std::string(code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    zcsink::Graph graph(true);
    uint32_t own_client = SPA_ID_INVALID;
    // What the registry said of each node: its owner and its serial.
    struct Announced {
        uint32_t owner = SPA_ID_INVALID;
        std::string serial;
    };
    std::map<uint32_t, Announced> registry;
    nlohmann::json sink = nullptr;  // the status's sink id before the event
    std::set<uint32_t> moved;       // what the sink has moved and not given back
    std::set<uint32_t> announced;
    std::set<uint32_t> nodes;       // announced nodes, the only ones PipeWire sends info of
    uint32_t metadata = SPA_ID_INVALID;
    std::string applied;
    for (std::string_view line : Split(input, '\n')) {
        const std::vector<std::string_view> f = Split(line, '|');
        const auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string_view("~"); };
        zcsink::Graph::Effects effects;
        bool restore = false;
        if (f[0] == "G") {
            const uint32_t id = Number(field(1));
            // PipeWire announces an id again only after its removal.
            if (!announced.insert(id).second) continue;
            const std::string type = Type(field(2));
            Dict props(std::vector<std::string_view>(f.begin() + std::min<size_t>(3, f.size()), f.end()));
            effects = graph.OnGlobal(id, field(2) == "~" ? nullptr : type.c_str(), &props.dict);
            // SPA_ID_INVALID is no global's.
            const bool node = field(2) != "~" && type == PW_TYPE_INTERFACE_Node && id != SPA_ID_INVALID;
            ZC_FUZZ_CHECK(effects.bind_node == (node ? id : SPA_ID_INVALID));
            if (node) {
                nodes.insert(id);
                // As the graph merges a dictionary: the last of a key holds.
                Announced a;
                std::string client, serial;
                for (const spa_dict_item& item : props.items) {
                    if (item.key == nullptr) continue;
                    if (std::strcmp(item.key, PW_KEY_CLIENT_ID) == 0) client = item.value ? item.value : "";
                    if (std::strcmp(item.key, PW_KEY_OBJECT_SERIAL) == 0) serial = item.value ? item.value : "";
                }
                if (!zcsink::ParseId(client, &a.owner)) a.owner = SPA_ID_INVALID;
                // A serial is decimal digits within 64 bits.
                uint64_t n = 0;
                const char* end = serial.data() + serial.size();
                const auto [stop, error] = std::from_chars(serial.data(), end, n);
                if (!serial.empty() && error == std::errc() && stop == end) a.serial = serial;
                registry[id] = a;
            }
        } else if (f[0] == "I") {
            const uint32_t id = Number(field(1));
            if (!nodes.count(id)) continue;
            Dict props(std::vector<std::string_view>(f.begin() + std::min<size_t>(4, f.size()), f.end()));
            pw_node_info info{};
            info.id = id;
            info.change_mask = Number(field(2));
            // Any int32, as the protocol carries it.
            const int32_t state = static_cast<int32_t>(Number(field(3)) - 1);
            std::memcpy(&info.state, &state, sizeof state);
            info.props = field(4) == "~" ? nullptr : &props.dict;
            effects = graph.OnNodeInfo(id, &info);
        } else if (f[0] == "M") {
            Strings s;
            const size_t key = s.Add(field(2)), type = s.Add(field(3)), value = s.Add(field(4));
            effects = graph.OnMetadataProperty(Number(field(1)), s.At(key), s.At(type), s.At(value));
        } else if (f[0] == "R") {
            const uint32_t id = Number(field(1));
            effects = graph.OnGlobalRemove(id);
            announced.erase(id);
            moved.erase(id);
            nodes.erase(id);
            registry.erase(id);
            if (id == metadata) metadata = SPA_ID_INVALID;
        } else if (f[0] == "D") {
            effects = graph.OnMetadataReady();
        } else if (f[0] == "C") {
            const uint32_t id = Number(field(1));
            effects = graph.OnOwnClient(id);
            if (own_client == SPA_ID_INVALID) own_client = id;
        } else if (f[0] == "X") {
            effects = graph.RestoreTargets();
            restore = true;
        } else {
            continue;
        }

        if (effects.bind_metadata != SPA_ID_INVALID) {
            ZC_FUZZ_CHECK(metadata == SPA_ID_INVALID);
            metadata = effects.bind_metadata;
        }
        ZC_FUZZ_CHECK(metadata == graph.metadata_id());
        if (restore) {
            std::set<uint32_t> given_back;
            for (const zcsink::Graph::TargetWrite& w : effects.targets) given_back.insert(w.subject);
            ZC_FUZZ_CHECK(given_back.size() == effects.targets.size());
            ZC_FUZZ_CHECK(metadata == SPA_ID_INVALID || given_back == moved);
            if (metadata != SPA_ID_INVALID) moved.clear();
        }
        // The status file, as the sink writes it, reads back as JSON.
        const std::string text = graph.Status(42).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        const nlohmann::json status = nlohmann::json::parse(text, nullptr, false);
        ZC_FUZZ_CHECK(status.is_object() && status["pid"] == 42);
        ZC_FUZZ_CHECK(status["sink"]["exists"].is_boolean());
        const nlohmann::json sink_now = status["sink"]["id"];
        // Only a node the sink's own client announced is the sink.
        const Announced* ours = nullptr;
        if (!sink_now.is_null()) {
            auto it = registry.find(sink_now.get<uint32_t>());
            ZC_FUZZ_CHECK(it != registry.end() && own_client != SPA_ID_INVALID && it->second.owner == own_client);
            ours = &it->second;
        }
        if (!restore) {
            for (const zcsink::Graph::TargetWrite& w : effects.targets) {
                ZC_FUZZ_CHECK(ours != nullptr);
                if (ours->serial.empty())
                    ZC_FUZZ_CHECK(w.value == zcsink::kSinkName && w.type == "Spa:String");
                else
                    ZC_FUZZ_CHECK(w.value == ours->serial && w.type == "Spa:Id");
                ZC_FUZZ_CHECK(nodes.count(w.subject) == 1);
                // A stream moved already is written again only to follow
                // the sink to its new node.
                ZC_FUZZ_CHECK(moved.insert(w.subject).second || sink_now != sink);
            }
        }
        sink = sink_now;
        ZC_FUZZ_CHECK(graph.moved_any() == !moved.empty());
        if (!effects.apply_device.empty()) {
            ZC_FUZZ_CHECK(effects.apply_device != applied && effects.apply_device != zcsink::kSinkName);
            applied = effects.apply_device;
        }
        ZC_FUZZ_CHECK(status["moved"] == nlohmann::json(std::vector<uint32_t>(moved.begin(), moved.end())));
        ZC_FUZZ_CHECK(status["output"].is_null() || status["output"]["name"].is_string());
    }
    return 0;
}
