// SPDX-License-Identifier: MIT
// Write groups of the POSIX store: one transaction from the first write to
// the outermost end. Other processes see nothing of a group before its end
// and nothing at all of a group whose process died; another thread's write
// waits for the end; notifications come at the end, in this process too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_util.h"
#include "host/posix_host_util.h"
#include "support/peer.h"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

constexpr char kBase[] = "Software\\Zuro\\Group";
constexpr auto kQuiet = 300ms;  // long enough for a signal or a write that was not held back

class PosixWriteGroup : public StoreTest {
protected:
    void SetUp() override {
        ASSERT_EQ(Create(RootLocalMachine(), kBase, &base_), 0);
        ASSERT_EQ(SetDword(base_.get(), "V", 1), 0);
    }
    RegKey base_;
};

TEST_F(PosixWriteGroup, AnotherProcessSeesTheGroupOnlyAfterItsOutermostEnd) {
    const std::string added = std::string(kBase) + "\\Added";
    ScopedGroup outer(RootLocalMachine());
    ASSERT_EQ(SetDword(base_.get(), "V", 2), 0);
    {
        ScopedGroup inner(RootLocalMachine());
        RegKey key;
        ASSERT_EQ(Create(RootLocalMachine(), added, &key), 0);
        ASSERT_EQ(SetDword(key.get(), "W", 3), 0);
    }
    EXPECT_EQ(ReadInAnotherProcess("HKLM", kBase, "V"), "dword 1");
    EXPECT_EQ(ReadInAnotherProcess("HKLM", added, "W").rfind("error 2 ", 0), 0u);
    outer.End();
    EXPECT_EQ(ReadInAnotherProcess("HKLM", kBase, "V"), "dword 2");
    EXPECT_EQ(ReadInAnotherProcess("HKLM", added, "W"), "dword 3");
}

TEST_F(PosixWriteGroup, WritesToTheOtherRootAreNotHeldBack) {
    ScopedGroup group(RootLocalMachine());
    ASSERT_EQ(SetDword(base_.get(), "V", 2), 0);
    RegKey user;
    ASSERT_EQ(Create(RootCurrentUser(), kBase, &user), 0);
    ASSERT_EQ(SetDword(user.get(), "U", 5), 0);
    EXPECT_EQ(ReadInAnotherProcess("HKCU", kBase, "U"), "dword 5");
    EXPECT_EQ(ReadInAnotherProcess("HKLM", kBase, "V"), "dword 1");
}

TEST_F(PosixWriteGroup, NotificationsHereAndElsewhereAreSignalledAtTheEnd) {
    RegKey watched;
    ASSERT_EQ(Open(RootLocalMachine(), kBase, &watched, kKeyNotify), 0);
    ObjectHandle event;
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    ASSERT_EQ(host().RegNotifyChangeKeyValue(watched.get(), true, kNotifyChangeLastSet, event.get(), true), 0);
    Peer watcher({"wait-change", "HKLM", kBase, "10000"});
    ASSERT_TRUE(watcher.Expect("armed"));

    // A change of the other root, watched too, has the notifier look at
    // every registration while the group is open.
    RegKey user;
    ASSERT_EQ(Create(RootCurrentUser(), kBase, &user), 0);
    ObjectHandle user_event;
    ASSERT_EQ(host().CreateEvent(user_event.out()), 0);
    ASSERT_EQ(host().RegNotifyChangeKeyValue(user.get(), true, kNotifyChangeLastSet, user_event.get(), true), 0);

    ScopedGroup group(RootLocalMachine());
    RegKey entry;
    ASSERT_EQ(Create(base_.get(), "Entry", &entry), 0);
    ASSERT_EQ(SetDword(entry.get(), "RoomID", 4), 0);
    ASSERT_EQ(SetDword(user.get(), "Elsewhere", 1), 0);
    EXPECT_EQ(host().WaitForSingleObject(user_event.get(), 10000), kWaitObject0);
    EXPECT_EQ(host().WaitForSingleObject(event.get(), static_cast<uint32_t>(kQuiet.count())), kWaitTimeout);
    EXPECT_FALSE(watcher.ReadLine(kQuiet).has_value());

    group.End();
    EXPECT_EQ(host().WaitForSingleObject(event.get(), 10000), kWaitObject0);
    EXPECT_TRUE(watcher.Expect("changed"));
}

TEST_F(PosixWriteGroup, ANotificationArmedInsideTheGroupReportsOnlyLaterChanges) {
    RegKey entry;
    ASSERT_EQ(Create(base_.get(), "Entry", &entry), 0);
    RegKey watched;
    ASSERT_EQ(Open(RootLocalMachine(), kBase, &watched, kKeyNotify), 0);
    ObjectHandle event;
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    RegKey barrier;
    ASSERT_EQ(Create(RootLocalMachine(), "Software\\Zuro\\Barrier", &barrier), 0);
    ObjectHandle barrier_event;
    ASSERT_EQ(host().CreateEvent(barrier_event.out()), 0);
    ASSERT_EQ(host().RegNotifyChangeKeyValue(barrier.get(), true, kNotifyChangeLastSet, barrier_event.get(), true), 0);

    {
        ScopedGroup group(RootLocalMachine());
        ASSERT_EQ(SetDword(entry.get(), "Before", 1), 0);
        ASSERT_EQ(host().RegNotifyChangeKeyValue(watched.get(), true, kNotifyChangeLastSet, event.get(), true), 0);
    }
    // Every ring up to the barrier's has been looked at once it fires.
    ASSERT_EQ(SetDword(barrier.get(), "Tick", 1), 0);
    ASSERT_EQ(host().WaitForSingleObject(barrier_event.get(), 10000), kWaitObject0);
    EXPECT_EQ(host().WaitForSingleObject(event.get(), 0), kWaitTimeout) << "signalled for a write made before arming";

    ASSERT_EQ(SetDword(entry.get(), "After", 2), 0);
    EXPECT_EQ(host().WaitForSingleObject(event.get(), 10000), kWaitObject0);
}

// The group stamps the root once, at its commit, and numbers its writes
// from what it owes the root: the root's own values too.
TEST_F(PosixWriteGroup, TheRootIsStampedForEveryWriteOfTheGroupAndItsOwnWritesTellApart) {
    Peer elsewhere({"wait-change", "HKLM", "", "10000"});
    ASSERT_TRUE(elsewhere.Expect("armed"));
    {
        ScopedGroup group(RootLocalMachine());
        ASSERT_EQ(SetDword(base_.get(), "V", 2), 0);
        ASSERT_EQ(SetDword(base_.get(), "V", 3), 0);
    }
    EXPECT_TRUE(elsewhere.Expect("changed"));

    RegKey root;
    ASSERT_EQ(Open(RootLocalMachine(), "", &root, kKeyAllAccess), 0);
    ObjectHandle event;
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    {
        ScopedGroup group(RootLocalMachine());
        ASSERT_EQ(SetDword(base_.get(), "V", 4), 0);
        ASSERT_EQ(SetDword(root.get(), "First", 1), 0);
        // Armed on what the group has written so far: only the next write
        // of the root's own values is news.
        ASSERT_EQ(host().RegNotifyChangeKeyValue(root.get(), false, kNotifyChangeLastSet, event.get(), true), 0);
        ASSERT_EQ(SetDword(root.get(), "Second", 2), 0);
    }
    EXPECT_EQ(host().WaitForSingleObject(event.get(), 10000), kWaitObject0);
}

// The group raises the subtree stamps it owes at its commit, keys of
// consecutive ids together. Other processes read them from the database:
// a key whose id lies between two ancestors of what the group wrote, and
// below which nothing was written, is not stamped.
TEST_F(PosixWriteGroup, AtItsEndEveryAncestorOfWhatItWroteIsStampedAndNoOtherKey) {
    const std::string sibling = "Software\\Zuro\\Sibling";
    const std::string child = std::string(kBase) + "\\Child";
    RegKey made;
    for (const std::string& path : {sibling, child, child + "\\Grandchild"})
        ASSERT_EQ(Create(RootLocalMachine(), path, &made), 0) << path;

    struct Watch {
        std::string path;
        bool changed;
        std::unique_ptr<Peer> peer;
    };
    Watch watches[] = {
        {sibling, false, nullptr}, {child, true, nullptr}, {kBase, true, nullptr}, {"Software", true, nullptr}};
    for (Watch& w : watches) {
        // The unchanged key's watch times out: a short wait, as it is always waited for.
        w.peer = std::make_unique<Peer>(
            std::vector<std::string>{"wait-change", "HKLM", w.path, w.changed ? "10000" : "1000"});
        ASSERT_TRUE(w.peer->Expect("armed")) << w.path;
    }
    {
        ScopedGroup group(RootLocalMachine());
        ASSERT_EQ(SetDword(made.get(), "V", 1), 0);
        ASSERT_EQ(SetDword(made.get(), "W", 2), 0);
    }
    for (Watch& w : watches)
        EXPECT_TRUE(w.peer->Expect(w.changed ? "changed" : "timeout")) << "a watch on \"" << w.path << "\"";
}

TEST_F(PosixWriteGroup, AnotherThreadsWriteWaitsForTheEndAndItsReadsDoNot) {
    ScopedGroup group(RootLocalMachine());
    ASSERT_EQ(SetDword(base_.get(), "V", 2), 0);

    std::atomic<bool> read_done{false};
    std::atomic<bool> other_root_done{false};
    std::atomic<bool> write_done{false};
    std::atomic<uint32_t> seen{0};
    std::thread other([&] {
        RegKey key;
        if (Open(RootLocalMachine(), kBase, &key, kKeyAllAccess) != 0) return;
        Read read = ReadValue(key.get(), "V");
        if (read.rc == 0 && read.bytes.size() == 4) seen = static_cast<uint8_t>(read.bytes[0]);
        read_done = true;
        if (SetDword(RootCurrentUser(), "Free", 1) == 0) other_root_done = true;
        if (SetDword(key.get(), "V", 3) == 0) write_done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!other_root_done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(read_done);
    EXPECT_EQ(seen, 2u) << "a thread of this process reads the group's writes as made";
    EXPECT_TRUE(other_root_done);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_FALSE(write_done) << "the write went into another thread's group";
    EXPECT_EQ(ReadValue(base_.get(), "V").bytes, DwordBytes(2));

    group.End();
    other.join();
    EXPECT_TRUE(write_done);
    EXPECT_EQ(ReadValue(base_.get(), "V").bytes, DwordBytes(3));
    EXPECT_EQ(ReadInAnotherProcess("HKLM", kBase, "V"), "dword 3");
}

TEST_F(PosixWriteGroup, AGroupOfAnotherThreadWaitsForTheFirstToEnd) {
    ScopedGroup group(RootLocalMachine());
    ASSERT_EQ(SetDword(base_.get(), "V", 2), 0);
    std::atomic<bool> began{false};
    std::thread other([&] {
        ScopedGroup second(RootLocalMachine());
        began = true;
        SetDword(base_.get(), "V", 3);
    });
    std::this_thread::sleep_for(kQuiet);
    EXPECT_FALSE(began);
    group.End();
    other.join();
    EXPECT_TRUE(began);
    EXPECT_EQ(ReadInAnotherProcess("HKLM", kBase, "V"), "dword 3");
}

TEST_F(PosixWriteGroup, EnumerationStaysExactInsideTheGroupAndAfterIt) {
    for (const char* name : {"A", "C", "E"}) {
        RegKey child;
        ASSERT_EQ(Create(base_.get(), name, &child), 0);
    }
    RegKey walker;
    ASSERT_EQ(Open(RootLocalMachine(), kBase, &walker), 0);
    auto at = [&](uint32_t index) {
        char name[64];
        uint32_t length = sizeof name;
        int32_t rc = host().RegEnumKeyEx(walker.get(), index, name, &length, nullptr);
        return rc == 0 ? std::string(name, length) : "rc " + std::to_string(rc);
    };
    EXPECT_EQ(at(0), "A");
    {
        ScopedGroup group(RootLocalMachine());
        RegKey child;
        ASSERT_EQ(Create(base_.get(), "B", &child), 0);
        ASSERT_EQ(host().RegDeleteKey(base_.get(), "C"), 0);
        EXPECT_EQ(at(1), "B");
        EXPECT_EQ(at(2), "E");
        // A value write in the group makes cached last-write times stale.
        ASSERT_EQ(SetDword(child.get(), "V", 1), 0);
        EXPECT_EQ(at(1), "B");
    }
    EXPECT_EQ(at(2), "E");
    // Another process adds a key behind the cursor after the commit.
    Peer peer({"create-key", "HKLM", std::string(kBase) + "\\D"});
    ASSERT_TRUE(peer.Expect("ok"));
    EXPECT_EQ(peer.Wait().code, 0);
    EXPECT_EQ(at(2), "D");
    EXPECT_EQ(at(3), "E");
    EXPECT_EQ(at(4), "rc " + std::to_string(kErrorNoMoreItems));
}

TEST_F(PosixWriteGroup, AProcessKilledInsideAGroupLeavesTheStoreWholeWithoutTheGroup) {
    const std::string lost = std::string(kBase) + "\\Lost";
    Peer peer({"begin-group", "HKLM", "set-dword", "HKLM", kBase, "V", "9", "set-dword", "HKLM", lost, "W", "7",
               "delete-key", "HKLM", lost, "create-key", "HKLM", lost, "wait-input"});
    ASSERT_TRUE(peer.Expect("grouped"));
    for (int step = 0; step < 4; ++step) ASSERT_TRUE(peer.Expect("ok")) << step;
    peer.Kill(SIGKILL);
    EXPECT_EQ(peer.Wait().signal, SIGKILL);

    EXPECT_EQ(IntegrityCheck(store_.dir() + "/machine.db"), "ok");
    EXPECT_EQ(ReadValue(base_.get(), "V").bytes, DwordBytes(1));
    RegKey gone;
    EXPECT_EQ(Open(RootLocalMachine(), lost, &gone), kErrorFileNotFound);

    // The dead writer's lock went with it: the next write does not wait out
    // the store's busy limit (about a minute).
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SetDword(base_.get(), "V", 5), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(ReadInAnotherProcess("HKLM", kBase, "V"), "dword 5");
}

}  // namespace
}  // namespace zc::test
