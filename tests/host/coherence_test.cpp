// SPDX-License-Identifier: MIT
// What one process writes, the next read of another process that starts
// after the write returned finds: values, missing values and keys deleted
// and made again, in both directions, many rounds, with and without
// processes watching the key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host_test_util.h"
#include "support/peer.h"

namespace zc::test {
namespace {

const char kParent[] = "Software\\Zuro\\ZuroControl\\1.0\\TavinHph";
const char kKey[] = "Software\\Zuro\\ZuroControl\\1.0\\TavinHph\\Selected";

#if defined(_WIN32)
constexpr int kRounds = 60;  // each round is four process round trips under Wine
#else
constexpr int kRounds = 400;
#endif

// This process's side: each call through a key opened for it alone.
int32_t Write(uint32_t value) {
    RegKey key;
    int32_t rc = Create(RootCurrentUser(), kKey, &key);
    return rc != kErrorSuccess ? rc : SetDword(key.get(), "RoomID", value);
}

std::string Get() {
    RegKey key;
    int32_t rc = Open(RootCurrentUser(), kKey, &key);
    if (rc != kErrorSuccess) return "error " + std::to_string(rc);
    const Read read = ReadValue(key.get(), "RoomID");
    if (read.rc != kErrorSuccess) return "error " + std::to_string(read.rc);
    uint32_t value = 0;
    std::memcpy(&value, read.bytes.data(), std::min<size_t>(read.bytes.size(), sizeof value));
    return "dword " + std::to_string(value);
}

// The other process: it serves RoomID of the key, an answer per request
// (zc_peer serve).
class Server {
public:
    Server() : peer_({"serve", "HKCU", kKey, "RoomID"}) {}
    bool Started() { return peer_.Expect("serving"); }
    std::string Ask(const std::string& request) {
        if (!peer_.WriteLine(request)) return "not sent";
        return peer_.ReadLine().value_or("no answer");
    }
    // Ends it; it must say so and exit cleanly.
    void Finish() {
        peer_.CloseInput();
        EXPECT_TRUE(peer_.Expect("done"));
        EXPECT_EQ(peer_.Wait().code, 0);
    }

private:
    Peer peer_;
};

class Coherence : public StoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(Coherence, EachProcessReadsWhatTheOtherJustWrote) {
    ASSERT_EQ(Write(0), 0);
    // Watchers elsewhere, and one here, so that notifier threads read the
    // store between and during the rounds; on the parent, which outlives
    // the key.
    std::vector<std::unique_ptr<Peer>> watchers;
    for (int i = 0; i < GetParam(); ++i) {
        watchers.push_back(std::make_unique<Peer>(std::vector<std::string>{"echo-changes", "HKCU", kParent, "1000000"}));
        ASSERT_TRUE(watchers.back()->Expect("armed"));
    }
    RegKey watched;
    ObjectHandle event;
    if (GetParam() > 0) {
        ASSERT_EQ(Open(RootCurrentUser(), kParent, &watched, kKeyNotify), 0);
        ASSERT_EQ(host().CreateEvent(event.out()), 0);
        ASSERT_EQ(host().RegNotifyChangeKeyValue(watched.get(), true, kNotifyChangeLastSet, event.get(), true), 0);
    }
    // A handle held across the rounds: it reads what is written through
    // others, and fails once its key is deleted.
    RegKey held;
    ASSERT_EQ(Open(RootCurrentUser(), kKey, &held), 0);

    Server other;
    ASSERT_TRUE(other.Started());

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const uint32_t mine = 2 * round;
        const uint32_t theirs = 2 * round + 1;
        ASSERT_EQ(Write(mine), 0);
        ASSERT_EQ(other.Ask("get"), "dword " + std::to_string(mine));
        ASSERT_EQ(other.Ask("set " + std::to_string(theirs)), "ok");
        ASSERT_EQ(Get(), "dword " + std::to_string(theirs));
        ASSERT_EQ(ReadValue(held.get(), "RoomID").bytes, DwordBytes(theirs));

        if (round % 25 == 0) {
            // A value removed there is missing here, and written again here
            // it is found there.
            ASSERT_EQ(other.Ask("delete-value"), "ok");
            ASSERT_EQ(Get(), "error 2");
            ASSERT_EQ(Write(mine), 0);
            ASSERT_EQ(other.Ask("get"), "dword " + std::to_string(mine));
        }
        if (round % 50 == 0) {
            // The key deleted there and made again here: the handle held
            // from before refers to the old key, a new open to the new one.
            ASSERT_EQ(other.Ask("delete-key"), "ok");
            ASSERT_EQ(Get(), "error 2");
            EXPECT_EQ(ReadValue(held.get(), "RoomID").rc, kErrorKeyDeleted);
            held.Close();
            ASSERT_EQ(Write(theirs), 0);
            ASSERT_EQ(other.Ask("get"), "dword " + std::to_string(theirs));
            ASSERT_EQ(Open(RootCurrentUser(), kKey, &held), 0);
            ASSERT_EQ(other.Ask("delete-key"), "ok");
            ASSERT_EQ(other.Ask("set " + std::to_string(mine)), "ok");
            EXPECT_EQ(ReadValue(held.get(), "RoomID").rc, kErrorKeyDeleted);
            ASSERT_EQ(Get(), "dword " + std::to_string(mine));
            ASSERT_EQ(Open(RootCurrentUser(), kKey, &held), 0);
        }
    }
    other.Finish();
    // The watchers saw changes throughout.
    for (auto& watcher : watchers) {
        const std::optional<std::string> line = watcher->ReadLine();
        EXPECT_TRUE(line && line->rfind("changed ", 0) == 0) << line.value_or("nothing");
    }
}

// The reads of a write group before its first write may share a snapshot:
// never one older than a write another process finished.
using GroupCoherence = StoreTest;

TEST_F(GroupCoherence, AGroupsReadsFindWhatAnotherProcessJustWrote) {
    ASSERT_EQ(Write(0), 0);
    Server other;
    ASSERT_TRUE(other.Started());
    {
        ScopedGroup group(RootCurrentUser());
        for (int round = 1; round <= kRounds / 4; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(other.Ask("set " + std::to_string(round)), "ok");
            ASSERT_EQ(Get(), "dword " + std::to_string(round));
        }
        ASSERT_EQ(Write(1000), 0);
        ASSERT_EQ(Get(), "dword 1000");
        EXPECT_EQ(group.End(), 0);
    }
    EXPECT_EQ(other.Ask("get"), "dword 1000");
    other.Finish();
}

// A walk's handle knows the subkey it just reported, but only while nobody
// else has changed the subkeys since.
using WalkCoherence = StoreTest;

TEST_F(WalkCoherence, ASubkeyJustReportedThenDeletedByAnotherProcessIsGoneAndTheOneMadeAgainIsNew) {
    ASSERT_EQ(Write(0), 0);
    RegKey parent;
    ASSERT_EQ(Open(RootCurrentUser(), kParent, &parent), 0);
    Server other;
    ASSERT_TRUE(other.Started());
    for (uint32_t round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        char name[64];
        uint32_t length = sizeof name;
        ASSERT_EQ(host().RegEnumKeyEx(parent.get(), 0, name, &length, nullptr), 0);
        ASSERT_STREQ(name, "Selected");
        ASSERT_EQ(other.Ask("delete-key"), "ok");
        RegKey child;
        EXPECT_EQ(host().RegOpenKeyEx(parent.get(), name, 0, kKeyRead, child.out()), kErrorFileNotFound);
        ASSERT_EQ(other.Ask("set " + std::to_string(round)), "ok");
        ASSERT_EQ(host().RegOpenKeyEx(parent.get(), name, 0, kKeyRead, child.out()), 0);
        EXPECT_EQ(ReadValue(child.get(), "RoomID").bytes, DwordBytes(round));
    }
    other.Finish();
}

TEST_F(WalkCoherence, AHandleToAKeyDeletedAndMadeAgainFindsNothingOfTheNewKeysWalk) {
    RegKey held;
    ASSERT_EQ(Create(RootCurrentUser(), std::string(kKey) + "\\Sub", &held), 0);
    ASSERT_EQ(Open(RootCurrentUser(), kKey, &held), 0);
    RegKey parent;
    ASSERT_EQ(Open(RootCurrentUser(), kParent, &parent, kKeyAllAccess), 0);
    ASSERT_EQ(host().RegDeleteKey(held.get(), "Sub"), 0);
    ASSERT_EQ(host().RegDeleteKey(parent.get(), "Selected"), 0);
    RegKey made;
    ASSERT_EQ(Create(RootCurrentUser(), std::string(kKey) + "\\Sub", &made), 0);
    RegKey walker;
    ASSERT_EQ(Open(RootCurrentUser(), kKey, &walker), 0);
    EXPECT_EQ(Subkeys(walker.get()), std::vector<std::string>{"Sub"});
    RegKey child;
    EXPECT_EQ(host().RegOpenKeyEx(held.get(), "Sub", 0, kKeyRead, child.out()), kErrorKeyDeleted);
}

INSTANTIATE_TEST_SUITE_P(Watchers, Coherence, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Unwatched") : std::to_string(info.param) + "Watchers";
                         });

}  // namespace
}  // namespace zc::test
