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
#include <map>
#include <optional>
#include <set>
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

// The sink's own client, and another.
constexpr char kOurs[] = "70";
constexpr char kTheirs[] = "71";
constexpr uint32_t kOurClient = 70;

// A graph with the "default" metadata (id 1, read), the sink's two streams
// (2 and 3, its own client's, the sink of serial 1002) and two devices (4
// "headphones", 5 "speakers").
class SinkGraph : public ::testing::Test {
protected:
    Graph graph{true};

    // The sink's nodes as filter-chain in the sink's process makes them.
    void OurNodes(uint32_t sink, uint32_t output, const char* serial) {
        Node(sink, {{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}, {PW_KEY_NODE_LINK_GROUP, "fc"},
                    {PW_KEY_CLIENT_ID, kOurs}, {PW_KEY_OBJECT_SERIAL, serial}});
        Node(output, {{PW_KEY_NODE_NAME, kOutputName}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"},
                      {PW_KEY_NODE_LINK_GROUP, "fc"}, {PW_KEY_CLIENT_ID, kOurs}});
    }
    // A graph with the metadata read and nothing else.
    void Empty() {
        graph = Graph(true);
        Dict metadata{{PW_KEY_METADATA_NAME, "default"}};
        ASSERT_EQ(graph.OnGlobal(1, PW_TYPE_INTERFACE_Metadata, &metadata.dict).bind_metadata, 1u);
        graph.OnMetadataReady();
    }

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
        Empty();
        graph.OnOwnClient(kOurClient);
        OurNodes(2, 3, "1002");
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
            EXPECT_EQ(effects.targets[0].type, "Spa:Id");
            EXPECT_EQ(effects.targets[0].value, "1002");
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
    Node(7, {{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}, {PW_KEY_CLIENT_ID, kOurs}},
         PW_NODE_STATE_RUNNING);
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

// Any client may name a node as the sink's: only the sink's own client's is
// the sink, whenever the other came or went, and streams are sent to it by
// its serial, which no other node has.
TEST_F(SinkGraph, AnotherClientsNodeOfTheSinksNameIsNeverTheSink) {
    const std::vector<Item> stream = {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}};
    const auto impostor = [](const char* owner_key, const char* owner) {
        return std::vector<Item>{{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
                                 {PW_KEY_NODE_LINK_GROUP, "fc"}, {owner_key, owner}, {PW_KEY_OBJECT_SERIAL, "900"}};
    };
    struct Case {
        const char* why;
        std::vector<Item> props;
    } cases[] = {
        {"another client's", impostor(PW_KEY_CLIENT_ID, kTheirs)},
        {"the daemon's own (no client)", impostor("x.none", "")},
        {"a null client", impostor(PW_KEY_CLIENT_ID, nullptr)},
        {"a client id with a trailing word", impostor(PW_KEY_CLIENT_ID, "70x")},
        {"a client id past 32 bits", impostor(PW_KEY_CLIENT_ID, "4294967366")},
    };
    for (const Case& c : cases) {
        for (const bool first : {true, false}) {
            SCOPED_TRACE(std::string(c.why) + (first ? ", before the sink" : ", after the sink"));
            Empty();
            graph.OnOwnClient(kOurClient);
            Node(10, stream);
            const uint32_t fake = first ? 20 : 30;
            Graph::Effects effects;
            if (first) {
                effects = Node(fake, c.props);
                EXPECT_TRUE(effects.targets.empty());
                EXPECT_FALSE(Status()["sink"]["exists"]);
            }
            Node(21, {{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
                      {PW_KEY_NODE_LINK_GROUP, "fc"}, {PW_KEY_CLIENT_ID, kOurs}, {PW_KEY_OBJECT_SERIAL, "901"}});
            if (!first) {
                effects = Node(fake, c.props);
                EXPECT_TRUE(effects.targets.empty());
            }
            EXPECT_EQ(Status()["sink"]["id"], 21);
            // A stream coming now goes to the sink's serial, never the other's.
            effects = Node(11, stream);
            ASSERT_EQ(effects.targets.size(), 1u);
            EXPECT_EQ(effects.targets[0].value, "901");
            // The other goes: the sink stays.
            graph.OnGlobalRemove(fake);
            EXPECT_EQ(Status()["sink"]["id"], 21);
            EXPECT_EQ(Status()["moved"], nlohmann::json::array({10, 11}));
        }
    }
    // The node's own properties are the client's: a client id claimed there
    // does not make it ours.
    Empty();
    graph.OnOwnClient(kOurClient);
    Dict announced{{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}, {PW_KEY_CLIENT_ID, kTheirs}};
    ASSERT_EQ(graph.OnGlobal(20, PW_TYPE_INTERFACE_Node, &announced.dict).bind_node, 20u);
    Dict claimed{{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}, {PW_KEY_CLIENT_ID, kOurs}};
    pw_node_info info{};
    info.change_mask = PW_NODE_CHANGE_MASK_PROPS;
    info.props = &claimed.dict;
    graph.OnNodeInfo(20, &info);
    EXPECT_FALSE(Status()["sink"]["exists"]);
}

// The sink's own client is told once the server has bound it; nodes that
// came before are taken then.
TEST_F(SinkGraph, TheSinksNodesAreKnownOnceItsClientIs) {
    Empty();
    Node(10, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}});
    Node(20, {{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}, {PW_KEY_CLIENT_ID, kTheirs}});
    EXPECT_TRUE(Node(21, {{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
                          {PW_KEY_CLIENT_ID, kOurs}, {PW_KEY_OBJECT_SERIAL, "901"}})
                    .targets.empty());
    Node(22, {{PW_KEY_NODE_NAME, kOutputName}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"},
              {PW_KEY_NODE_LINK_GROUP, "fc"}, {PW_KEY_CLIENT_ID, kOurs}});
    Node(4, {{PW_KEY_NODE_NAME, "headphones"}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}});
    EXPECT_TRUE(Link(300, "22", "4").apply_device.empty());
    EXPECT_FALSE(Status()["sink"]["exists"]);
    EXPECT_TRUE(graph.OnOwnClient(SPA_ID_INVALID).targets.empty());

    Graph::Effects effects = graph.OnOwnClient(kOurClient);
    EXPECT_EQ(Status()["sink"]["id"], 21);
    ASSERT_EQ(effects.targets.size(), 1u);
    EXPECT_EQ(effects.targets[0].subject, 10u);
    EXPECT_EQ(effects.targets[0].value, "901");
    EXPECT_EQ(effects.apply_device, "headphones");
    // A connection's client does not change: another id later is no one's.
    EXPECT_FALSE(graph.OnOwnClient(71).status);
    EXPECT_EQ(Status()["sink"]["id"], 21);
}

// filter-chain's streams come again with new ids and a new serial (after a
// reconnection, say): the streams moved to the old one follow, unless the
// user moved them since; given back, every target of ours goes.
TEST_F(SinkGraph, TheSinkReBoundKeepsItsStreams) {
    Node(10, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}});
    Node(11, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}});
    Node(12, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}});
    // The metadata says what the sink wrote; the user moved 11 away.
    graph.OnMetadataProperty(10, kTargetKey, "Spa:Id", "1002");
    graph.OnMetadataProperty(11, kTargetKey, "Spa:Id", "1002");
    graph.OnMetadataProperty(11, kTargetKey, "Spa:String", "speakers");
    graph.OnMetadataProperty(12, kTargetKey, "Spa:Id", "1002");
    Link(300, "3", "4");
    graph.OnGlobalRemove(300);
    graph.OnGlobalRemove(2);
    graph.OnGlobalRemove(3);
    EXPECT_FALSE(Status()["sink"]["exists"]);
    // A stream that comes while the sink is gone waits for it.
    EXPECT_TRUE(Node(13, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}}).targets.empty());
    // Someone else's node of the name, meanwhile, is not it.
    EXPECT_TRUE(Node(14, {{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
                          {PW_KEY_CLIENT_ID, kTheirs}, {PW_KEY_OBJECT_SERIAL, "1500"}})
                    .targets.empty());

    Graph::Effects effects = Node(6, {{PW_KEY_NODE_NAME, kSinkName}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
                                      {PW_KEY_NODE_LINK_GROUP, "fc2"}, {PW_KEY_CLIENT_ID, kOurs},
                                      {PW_KEY_OBJECT_SERIAL, "1006"}});
    EXPECT_EQ(Status()["sink"]["id"], 6);
    std::map<uint32_t, std::string> written;
    for (const Graph::TargetWrite& w : effects.targets) {
        EXPECT_EQ(w.type, "Spa:Id");
        EXPECT_TRUE(written.emplace(w.subject, w.value).second) << w.subject;
    }
    EXPECT_EQ(written, (std::map<uint32_t, std::string>{{10, "1006"}, {12, "1006"}, {13, "1006"}}));
    graph.OnMetadataProperty(13, kTargetKey, "Spa:Id", "1006");
    // The new output, to the speakers: applied as before.
    Node(7, {{PW_KEY_NODE_NAME, kOutputName}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"},
             {PW_KEY_NODE_LINK_GROUP, "fc2"}, {PW_KEY_CLIENT_ID, kOurs}});
    EXPECT_EQ(Link(301, "7", "5").apply_device, "speakers");
    // A stream still on the old serial (its move not yet heard of) is ours
    // too; every one is given back with no target.
    Graph::Effects restored = graph.RestoreTargets();
    std::set<uint32_t> cleared;
    for (const Graph::TargetWrite& w : restored.targets) {
        EXPECT_TRUE(w.type.empty() && w.value.empty()) << w.subject;
        cleared.insert(w.subject);
    }
    EXPECT_EQ(cleared, (std::set<uint32_t>{10, 11, 12, 13}));
}

// The output may go into a filter first (an equaliser, a loopback): the
// device is where the chain comes out, the one the status lists; a filter
// is known by its link group and its owner, both its ends the same.
TEST_F(SinkGraph, TheDeviceIsWhereTheFiltersAfterTheOutputLead) {
    const auto filter_in = [](const char* name, const char* group, const char* owner) {
        return std::vector<Item>{{PW_KEY_NODE_NAME, name}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
                                 {PW_KEY_NODE_LINK_GROUP, group}, {PW_KEY_CLIENT_ID, owner}};
    };
    const auto filter_out = [](const char* name, const char* group, const char* owner) {
        return std::vector<Item>{{PW_KEY_NODE_NAME, name}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"},
                                 {PW_KEY_NODE_LINK_GROUP, group}, {PW_KEY_CLIENT_ID, owner}};
    };
    struct NodeAt {
        uint32_t id;
        std::vector<Item> props;
    };
    struct Case {
        const char* why;
        std::vector<NodeAt> nodes;
        std::vector<std::pair<const char*, const char*>> links;
        std::string device;
    } cases[] = {
        {"an equaliser", {{60, filter_in("eq_in", "eq", "80")}, {61, filter_out("eq_out", "eq", "80")}},
         {{"3", "60"}, {"61", "5"}}, "speakers"},
        {"the daemon's own equaliser (no client)",
         {{60, {{PW_KEY_NODE_NAME, "eq_in"}, {PW_KEY_MEDIA_CLASS, "Audio/Sink"}, {PW_KEY_NODE_LINK_GROUP, "eq"}}},
          {61, {{PW_KEY_NODE_NAME, "eq_out"}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}, {PW_KEY_NODE_LINK_GROUP, "eq"}}}},
         {{"3", "60"}, {"61", "5"}}, "speakers"},
        {"two filters",
         {{60, filter_in("eq_in", "eq", "80")}, {61, filter_out("eq_out", "eq", "80")},
          {62, filter_in("loud_in", "loud", "81")}, {63, filter_out("loud_out", "loud", "81")}},
         {{"3", "60"}, {"61", "62"}, {"63", "4"}}, "headphones"},
        {"another client's stream in the filter's group",
         {{60, filter_in("eq_in", "eq", "80")}, {59, filter_out("fake_out", "eq", "81")},
          {61, filter_out("eq_out", "eq", "80")}},
         {{"3", "60"}, {"59", "4"}, {"61", "5"}}, "speakers"},
        {"a filter that plays nowhere", {{60, filter_in("eq_in", "eq", "80")}, {61, filter_out("eq_out", "eq", "80")}},
         {{"3", "60"}}, ""},
        {"a filter with no stream out", {{60, filter_in("eq_in", "eq", "80")}}, {{"3", "60"}}, ""},
        {"filters in a ring",
         {{60, filter_in("a_in", "a", "80")}, {61, filter_out("a_out", "a", "80")},
          {62, filter_in("b_in", "b", "80")}, {63, filter_out("b_out", "b", "80")}},
         {{"3", "60"}, {"61", "62"}, {"63", "60"}}, ""},
        {"a filter that plays into our sink", {{60, filter_in("eq_in", "eq", "80")}, {61, filter_out("eq_out", "eq", "80")}},
         {{"3", "60"}, {"61", "2"}}, ""},
        {"another client's output of our name",
         {{60, {{PW_KEY_NODE_NAME, kOutputName}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"},
                {PW_KEY_NODE_LINK_GROUP, "x"}, {PW_KEY_CLIENT_ID, kTheirs}}}},
         {{"60", "5"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        for (const NodeAt& n : c.nodes) Node(n.id, n.props);
        uint32_t link = 300;
        Graph::Effects effects;
        for (const auto& [from, to] : c.links) effects = Link(++link, from, to);
        EXPECT_EQ(effects.apply_device, c.device);
        const nlohmann::json status = Status();
        if (c.device.empty()) {
            EXPECT_TRUE(status["output"].is_null());
        } else {
            EXPECT_EQ(status["output"]["name"], c.device);
        }
        // Filters are not devices.
        for (const nlohmann::json& d : status["devices"]) EXPECT_TRUE(d["name"] == "headphones" || d["name"] == "speakers");
        // The chain undone at its far end: no device, and the same one
        // again is not applied twice.
        if (!c.device.empty()) {
            graph.OnGlobalRemove(link);
            EXPECT_TRUE(Status()["output"].is_null());
            EXPECT_TRUE(Link(++link, c.links.back().first, c.links.back().second).apply_device.empty());
            EXPECT_EQ(Status()["output"]["name"], c.device);
        }
    }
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
