// SPDX-License-Identifier: MIT
// zcctl device: the per-device table. Device names come from PipeWire,
// where any client may name a node: they must land in one key each, come
// back exactly, and an entry someone else wrote must not be trusted.
#include "devices.h"
#include "text.h"
#include "zcctl_fixture.h"

namespace zc::test {
namespace {

using nlohmann::json;
using zcctl::DeviceKeyName;

// Each doubled backslash is one separator, so a device's entry lies one level below this path,
// under its escaped key name.
constexpr char kDevices[] = "Software\\Zuro\\ZuroControl\\1.0\\TavinHph\\Devices";

// A null key means the device name cannot be stored at all, which the table expects for an empty
// name and for one that is too long once escaped.
TEST(DeviceKeyName, EscapesWhatTheStoreWouldSplitFoldOrRefuse) {
    struct Case {
        std::string device;
        std::optional<std::string> key;
    };
    // Plain lower-case letters escape to themselves, so this name gives a key of exactly 255
    // characters, and one more letter gives no key. The limit counts escaped characters: 85
    // backslashes at three characters each are 255 and fit, while 86 make 258.
    const std::string ascii_max(255, 'a');
    const Case cases[] = {
        {"alsa_output.pci-0000_00_1f.3.analog-stereo", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
        {"Headphones", "%48eadphones"},         // the store folds case: upper case is escaped
        {"a\\b", "a%5Cb"},                       // a backslash would split the path
        {"100%", "100%25"},                      // the escape character itself
        {"two words", "two%20words"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"tab\there", "tab%09here"},
        {"caf\xc3\xa9", "caf%C3%A9"},            // UTF-8, byte by byte
        {"\x7f", "%7F"},
        {"", std::nullopt},
        {ascii_max, ascii_max},                  // the store's limit, exactly
        {ascii_max + "a", std::nullopt},
        {std::string(85, '\\'), [] {
             std::string k;
             for (int i = 0; i < 85; ++i) k += "%5C";
             return k;
         }()},
        {std::string(86, '\\'), std::nullopt},  // 258 once escaped
    };
    for (const Case& c : cases) EXPECT_EQ(DeviceKeyName(c.device), c.key) << zcctl::Quoted(c.device);
}

class ZcctlDevice : public ZcctlTest {};

TEST_F(ZcctlDevice, HostileNamesAreKeptApartAndComeBackExactly) {
    // The names come in pairs that could fall together. "Speakers" and "speakers" differ only in
    // case. The key of "a\b" is a%5Cb, which is also the plain text of the fourth name. That one
    // must become a%255%43b, with both its percent sign and its upper-case C escaped.
    const std::vector<std::string> names = {"Speakers", "speakers", "a\\b", "a%5Cb", "x y\tz", "caf\xc3\xa9"};
    // The room number is the index, so each listed entry can be traced back to the name it was set
    // under.
    for (size_t i = 0; i < names.size(); ++i) {
        const ProcessResult r = Zcctl({"device", "set", names[i], "--class", "1", "--speaker", "", "--room",
                                       std::to_string(i), "--effect", "0", "--description", "device " + std::to_string(i)});
        ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    }
    // One key each, none split into a path.
    EXPECT_EQ(SubkeyNames(RootCurrentUser(), kDevices).size(), names.size());
    const ProcessResult r = Zcctl({"device", "list", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    const json listed = JsonOf(r);
    std::map<std::string, int> rooms;
    // The map is keyed by the name read back, so two entries returned under one name would
    // collapse and fail the size check below.
    for (const json& d : listed["devices"]) rooms[d["name"]] = d["room"];
    ASSERT_EQ(rooms.size(), names.size()) << r.out;
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(rooms[names[i]], static_cast<int>(i)) << zcctl::Quoted(names[i]);
    EXPECT_EQ(listed["skipped"], json::array());
}

TEST_F(ZcctlDevice, EntriesNotAsWrittenAreSkippedAndNeverApplied) {
    // "dev" needs no escaping, so the name and the key are the same text here.
    const std::string entry = std::string(kDevices) + "\\dev";
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    // The ASSERT leaves only this lambda when it fails. The failure is recorded, but the calling
    // loop goes on.
    auto remove = [&](const char* value) { ASSERT_EQ(Zcctl({"reg", "delete", "user", entry, value}).exit_code, 0); };
    const Case cases[] = {
        {"no Name", [&] { remove("Name"); }},
        {"a Name that escapes to another key", [&] { PutValue(RootCurrentUser(), entry, "Name", Sz("other")); }},
        {"a Name in another case", [&] { PutValue(RootCurrentUser(), entry, "Name", Sz("Dev")); }},
        {"a class that is text", [&] { PutValue(RootCurrentUser(), entry, "FilterClass", Sz("1")); }},
        {"a room of two bytes", [&] { PutValue(RootCurrentUser(), entry, "RoomID", RawValue{kRegDword, {1, 0}}); }},
        {"no effect", [&] { remove("EffectID"); }},
        {"a speaker that is a number", [&] { PutValue(RootCurrentUser(), entry, "SpeakerModel", Dword(7)); }},
        {"a Name of 2 kB", [&] { PutValue(RootCurrentUser(), entry, "Name", Sz(std::string(2048, 'd'))); }},
    };
    // Every round writes a sound entry, spoils one value, and forgets the entry at the end. That
    // way each case is tested alone, and forget is shown to work on an entry that list skips.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Zcctl({"device", "set", "dev", "--class", "1", "--speaker", "", "--room", "3", "--effect", "0"}).exit_code,
                  kExitOk);
        c.spoil();
        ProcessResult r = Zcctl({"device", "list", "--json"});
        ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
        EXPECT_EQ(JsonOf(r)["devices"], json::array());
        EXPECT_EQ(JsonOf(r)["skipped"], json::array({"dev"}));
        r = Zcctl({"device", "apply", "dev", "--json"});
        ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
        EXPECT_EQ(JsonOf(r)["known"], false);
        // Room 3 is what the spoiled entry asked for. A selection with no RoomID, or with another
        // room, passes.
        EXPECT_FALSE(Selection("RoomID").has_value() && *Selection("RoomID") == Dword(3)) << "applied anyway";
        ASSERT_EQ(Zcctl({"device", "forget", "dev"}).exit_code, kExitOk);
    }
}

TEST_F(ZcctlDevice, ApplySetsWhatDiffersAndAnUnknownDeviceChangesNothing) {
    ASSERT_EQ(Zcctl({"set", "room", "1"}).exit_code, kExitOk);
    // Only the room is given, so set must fill in class, speaker and effect itself.
    ASSERT_EQ(Zcctl({"device", "set", "speakers", "--room", "3"}).exit_code, kExitOk);
    // The rest was taken from the selection playing now.
    ProcessResult r = Zcctl({"device", "list", "--json"});
    EXPECT_EQ(JsonOf(r)["devices"][0]["class"], 1) << r.out;

    r = Zcctl({"device", "apply", "speakers", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(JsonOf(r)["changed"], true);
    EXPECT_EQ(Selection("RoomID"), Dword(3));
    // The selection already equals the entry, so a second apply must succeed and report no change.
    r = Zcctl({"device", "apply", "speakers", "--json"});
    EXPECT_EQ(JsonOf(r)["changed"], false) << "applied twice";

    // Moving to room 2 makes it visible if apply for the unknown "headphones" falls back to the
    // entry of "speakers", which holds room 3.
    ASSERT_EQ(Zcctl({"set", "room", "2"}).exit_code, kExitOk);
    r = Zcctl({"device", "apply", "headphones", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(JsonOf(r)["known"], false);
    EXPECT_EQ(Selection("RoomID"), Dword(2));

    EXPECT_EQ(Zcctl({"device", "forget", "speakers"}).exit_code, kExitOk);
    // Nothing is left to forget the second time, and that counts as a failure, unlike apply on an
    // unknown device.
    EXPECT_EQ(Zcctl({"device", "forget", "speakers"}).exit_code, kExitFailure);
    // A node named like an option is a name after "--", as the sink passes it.
    ASSERT_EQ(Zcctl({"device", "set", "--room", "1", "--", "--scan=."}).exit_code, kExitOk);
    r = Zcctl({"device", "apply", "--json", "--", "--scan=."});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(JsonOf(r)["device"], "--scan=.");
    // The room was 2 before, so 1 proves that the entry was found and applied.
    EXPECT_EQ(Selection("RoomID"), Dword(1));
    EXPECT_EQ(Zcctl({"device", "set", "speakers", "--class", "3"}).exit_code, kExitUsage);
    // 300 letters pass the key limit of 255, so the name is refused as a usage error.
    EXPECT_EQ(Zcctl({"device", "set", std::string(300, 'd')}).exit_code, kExitUsage);
}

}  // namespace
}  // namespace zc::test
