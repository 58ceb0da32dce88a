// SPDX-License-Identifier: MIT
// The sink's reading of what PipeWire tells it. Every property and metadata
// value comes from some client of the user's PipeWire: whatever they hold,
// the sink moves only application streams to itself, follows only a device
// its output is really linked to, and writes a status file that is JSON.
#include "graph.h"

#include <gtest/gtest.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/keys.h>
#include <pipewire/link.h>
#include <pipewire/type.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace zcsink {
namespace {

using Item = std::pair<const char*, const char*>;

// A dictionary as libpipewire hands one over: C strings, any of them null.
struct Dict {
    std::vector<spa_dict_item> items;
    spa_dict dict{};
    Dict(std::initializer_list<Item> list) : Dict(std::vector<Item>(list)) {}
    explicit Dict(const std::vector<Item>& list) {
        for (const Item& i : list) items.push_back(spa_dict_item{i.first, i.second});
        dict.n_items = static_cast<uint32_t>(items.size());
        dict.items = items.data();
    }
    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;
};

// A graph with the "default" metadata (id 1, read), the sink's two streams
// (2 and 3) and two devices (4 "headphones", 5 "speakers").
class SinkGraph : public ::testing::Test {
protected:
    Graph graph{true};

    Graph::Effects Node(uint32_t id, const std::vector<Item>& props,
                        enum pw_node_state state = PW_NODE_STATE_IDLE) {
        Dict dict(props);
        Graph::Effects announced = graph.OnGlobal(id, PW_TYPE_INTERFACE_Node, &dict.dict);
        EXPECT_EQ(announced.bind_node, id);
        pw_node_info info{};
        info.id = id;
        info.change_mask = PW_NODE_CHANGE_MASK_PROPS | PW_NODE_CHANGE_MASK_STATE;
        info.state = state;
        info.props = &dict.dict;
        return graph.OnNodeInfo(id, &info);
    }
    Graph::Effects Link(uint32_t id, const char* from, const char* to) {
        Dict dict{{PW_KEY_LINK_OUTPUT_NODE, from}, {PW_KEY_LINK_INPUT_NODE, to}};
        return graph.OnGlobal(id, PW_TYPE_INTERFACE_Link, &dict.dict);
    }
    void SetUp() override {
        Dict metadata{{PW_KEY_METADATA_NAME, "default"}};
        ASSERT_EQ(graph.OnGlobal(1, PW_TYPE_INTERFACE_Metadata, &metadata.dict).bind_metadata, 1u);
        graph.OnMetadataReady();
        Node(2, {{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}, {PW_KEY_NODE_LINK_GROUP, "fc"}});
        Node(3, {{PW_KEY_NODE_NAME, kOutputName}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"},
                 {PW_KEY_NODE_LINK_GROUP, "fc"}});
        Node(4, {{PW_KEY_NODE_NAME, "headphones"}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}});
        Node(5, {{PW_KEY_NODE_NAME, "speakers"}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}});
    }
    nlohmann::json Status() const {
        // As the sink writes it: bytes that are not UTF-8 replaced.
        return nlohmann::json::parse(graph.Status(42).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    }
};

TEST(SinkGraphParseId, TakesOnlyWhatPipeWireWrites) {
    struct Case {
        const char* text;
        std::optional<uint32_t> id;
    } cases[] = {
        {"0", 0u}, {"12", 12u}, {"4294967294", 4294967294u}, {"007", 7u},
        {"", std::nullopt}, {"12abc", std::nullopt}, {"-1", std::nullopt}, {"+12", std::nullopt},
        {" 12", std::nullopt}, {"12 ", std::nullopt}, {"0x10", std::nullopt}, {"4294967295", std::nullopt},
        {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt}, {"1e3", std::nullopt},
    };
    for (const Case& c : cases) {
        uint32_t id = 0;
        const bool ok = ParseId(c.text, &id);
        EXPECT_EQ(ok, c.id.has_value()) << '"' << c.text << '"';
        if (ok && c.id) {
            EXPECT_EQ(id, *c.id) << c.text;
        }
    }
}

TEST_F(SinkGraph, AnApplicationStreamIsMovedAndGivenBackOthersAreLeft) {
    struct Case {
        const char* why;
        std::vector<Item> props;
        bool moved;
    } cases[] = {
        {"an application's stream", {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}}, true},
        {"a filter's stream", {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}, {PW_KEY_NODE_LINK_GROUP, "x"}}, false},
        {"a stream with a target of its own",
         {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}, {PW_KEY_TARGET_OBJECT, "speakers"}}, false},
        {"a stream with an old-style target", {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}, {"node.target", "5"}},
         false},
        {"a recording stream", {{PW_KEY_MEDIA_CLASS, "Stream/Input/Audio"}}, false},
        {"a class only near the right one", {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio "}}, false},
        {"no properties at all", {}, false},
        // An item without a key is skipped, a null value is empty.
        {"an item with no key", {{nullptr, "x"}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}}, true},
        {"a null link group", {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}, {PW_KEY_NODE_LINK_GROUP, nullptr}}, true},
        {"a null class", {{PW_KEY_MEDIA_CLASS, nullptr}}, false},
    };
    uint32_t id = 100;
    for (const Case& c : cases) {
        ++id;
        Dict dict(c.props);
        ASSERT_EQ(graph.OnGlobal(id, PW_TYPE_INTERFACE_Node, &dict.dict).bind_node, id);
        pw_node_info info{};
        info.change_mask = PW_NODE_CHANGE_MASK_PROPS;
        info.props = &dict.dict;
        Graph::Effects effects = graph.OnNodeInfo(id, &info);
        if (c.moved) {
            ASSERT_EQ(effects.targets.size(), 1u) << c.why;
            EXPECT_EQ(effects.targets[0].subject, id);
            EXPECT_EQ(effects.targets[0].value, kSinkName);
        } else {
            EXPECT_TRUE(effects.targets.empty()) << c.why;
        }
        // Announced again with the same properties: moved once only.
        EXPECT_TRUE(graph.OnNodeInfo(id, &info).targets.empty()) << c.why;
    }
    // Given back: every moved stream had no target, so the key goes.
    Graph::Effects restored = graph.RestoreTargets();
    ASSERT_EQ(restored.targets.size(), 3u);
    for (const Graph::TargetWrite& w : restored.targets) EXPECT_TRUE(w.type.empty() && w.value.empty());
    EXPECT_FALSE(graph.moved_any());
}

TEST_F(SinkGraph, TheMetadataDecidesOnlyWhatItsOwnKeysSay) {
    // The user's own target for a stream is theirs: not moved, not restored.
    graph.OnMetadataProperty(200, kTargetKey, "Spa:Id", "5");
    EXPECT_TRUE(Node(200, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}}).targets.empty());
    // A target that is already ours, with a null type, is ours to clear.
    graph.OnMetadataProperty(201, kTargetKey, nullptr, kSinkName);
    EXPECT_EQ(Node(201, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}}).targets.size(), 1u);
    // A target removed (value null) no longer holds the stream.
    graph.OnMetadataProperty(202, kTargetKey, "Spa:Id", "5");
    graph.OnMetadataProperty(202, kTargetKey, nullptr, nullptr);
    EXPECT_EQ(Node(202, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}}).targets.size(), 1u);
    // Everything cleared (key null): the user's target of 203 goes too.
    graph.OnMetadataProperty(203, kTargetKey, "Spa:Id", "5");
    graph.OnMetadataProperty(0, kConfiguredSinkKey, "Spa:String:JSON", R"({"name": "speakers"})");
    EXPECT_EQ(Status()["default_device"], "speakers");
    EXPECT_TRUE(graph.OnMetadataProperty(0, nullptr, nullptr, nullptr).status);
    EXPECT_EQ(Status()["default_device"], "");
    EXPECT_EQ(Node(203, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}}).targets.size(), 1u);
    Graph::Effects restored = graph.RestoreTargets();
    ASSERT_EQ(restored.targets.size(), 3u);
    EXPECT_EQ(restored.targets[0].subject, 201u);
}

TEST_F(SinkGraph, TheConfiguredDeviceIsReadFromItsJsonOrNotAtAll) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string long_name = std::string(1 << 20, 'n');
    const std::string long_value = R"({"name": ")" + long_name + R"("})";
    struct Case {
        uint32_t subject;
        const char* value;
        std::string expected;
    } cases[] = {
        {0, R"({"name": "speakers"})", "speakers"},
        {0, R"({"name": "speakers", "name": "headphones"})", "headphones"},
        {0, nullptr, ""},
        {0, "", ""},
        {0, "speakers", ""},
        {0, R"({"name": 5})", ""},
        {0, R"({"name": null})", ""},
        {0, R"(["speakers"])", ""},
        {0, R"({"name": "speakers")", ""},
        {0, R"({"name": "spea\u0000kers"})", std::string("spea\0kers", 9)},
        {0, R"({"name": "\ud800"})", ""},
        {0, deep.c_str(), ""},
        {0, long_value.c_str(), long_name},
        // Not the core's defaults: another client's key of the same name.
        {7, R"({"name": "headphones"})", ""},
    };
    for (const Case& c : cases) {
        graph.OnMetadataProperty(0, kConfiguredSinkKey, "Spa:String:JSON", R"({"name": "before"})");
        graph.OnMetadataProperty(c.subject, kConfiguredSinkKey, "Spa:String:JSON", c.value);
        const std::string expected = c.subject == 0 ? c.expected : "before";
        EXPECT_EQ(Status()["default_device"].get<std::string>(), expected)
            << (c.value ? std::string(c.value).substr(0, 40) : "(null)");
    }
}

TEST_F(SinkGraph, TheOutputFollowsOnlyRealLinksToADevice) {
    struct Case {
        const char* why;
        const char* from;
        const char* to;
        std::string device;  // empty: none
    } cases[] = {
        {"to the headphones", "3", "4", "headphones"},
        {"a trailing word", "3", "4abc", ""},
        {"a sign", "3", "+4", ""},
        {"a space", "3", " 4", ""},
        {"a wrapped id", "3", "4294967300", ""},
        {"the invalid id", "3", "4294967295", ""},
        {"a null end", "3", nullptr, ""},
        {"from another node", "4", "5", ""},
        {"from a trailing word", "3x", "5", ""},
        {"back into our own sink", "3", "2", ""},
        {"to the metadata", "3", "1", ""},
        {"to nothing known", "3", "999", ""},
    };
    uint32_t id = 300;
    for (const Case& c : cases) {
        ++id;
        Graph::Effects effects = Link(id, c.from, c.to);
        EXPECT_EQ(effects.apply_device, c.device) << c.why;
        const nlohmann::json output = Status()["output"];
        if (c.device.empty())
            EXPECT_TRUE(output.is_null()) << c.why;
        else
            EXPECT_EQ(output["name"], c.device) << c.why;
        graph.OnGlobalRemove(id);
    }
    // A device named like an option is still a device's name.
    Node(6, {{PW_KEY_NODE_NAME, "--help"}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}});
    EXPECT_EQ(Link(400, "3", "6").apply_device, "--help");
}

TEST_F(SinkGraph, OnlyTheFirstNodeOfTheSinksNameIsTheSink) {
    Node(7, {{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}}, PW_NODE_STATE_RUNNING);
    nlohmann::json status = Status();
    EXPECT_EQ(status["sink"]["id"], 2);
    EXPECT_EQ(status["sink"]["state"], "idle");
    // A state past the enum's end reads as unknown.
    pw_node_info info{};
    info.change_mask = PW_NODE_CHANGE_MASK_STATE;
    const int32_t past_the_end = 17;  // as the protocol can carry it
    std::memcpy(&info.state, &past_the_end, sizeof past_the_end);
    graph.OnNodeInfo(2, &info);
    EXPECT_EQ(Status()["sink"]["state"], "unknown");
    // The id that means "none" is no node's.
    Dict none{{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}};
    EXPECT_EQ(graph.OnGlobal(SPA_ID_INVALID, PW_TYPE_INTERFACE_Node, &none.dict).bind_node, SPA_ID_INVALID);
    // Info of a node that is gone, or never was, changes nothing.
    EXPECT_FALSE(graph.OnNodeInfo(999, &info).status);
    graph.OnGlobalRemove(2);
    EXPECT_FALSE(Status()["sink"]["exists"]);
    EXPECT_FALSE(graph.OnNodeInfo(2, &info).status);
}

TEST_F(SinkGraph, NamesThatAreNotUtf8StillMakeAStatusFile) {
    Node(8, {{PW_KEY_NODE_NAME, "\xff\xfe"}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}, {PW_KEY_NODE_DESCRIPTION, "a\xc3"}});
    Node(9, {{PW_KEY_NODE_NAME, "player\"\\\n"}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}, {PW_KEY_APP_NAME, "\x80"}});
    Link(500, "9", "2");
    Link(501, "9", "2");  // both channels: listed once
    Link(502, "3", "8");
    const nlohmann::json status = Status();
    EXPECT_EQ(status["output"]["name"], "\xef\xbf\xbd\xef\xbf\xbd");
    ASSERT_EQ(status["streams"].size(), 1u);
    EXPECT_EQ(status["streams"][0]["name"], "player\"\\\n");
    EXPECT_EQ(status["moved"], nlohmann::json::array({9}));
}

}  // namespace
}  // namespace zcsink
