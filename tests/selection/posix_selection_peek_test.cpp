// SPDX-License-Identifier: MIT
// The getters answer what this process knows of the selection without the
// registry mutex only while nothing can have changed it: another process's
// write, committed, is found by the next read; a writer that died between
// its commit and its count leaves every read going to the store; the
// writes of a group, this process's or another's, are never answered
// before their commit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_util.h"
#include "host/posix_fault_vfs.h"
#include "support/library.h"
#include "support/peer.h"

namespace zc::test {
namespace {

// What the host answers for a selection value without the mutex.
int32_t Peek(const char* name) {
    uint32_t type = 0;
    uint8_t data[kStringFieldSize];
    uint32_t size = sizeof data;
    return host().RegPeekValue(RootCurrentUser(), kSelectionKeyPath, name, &type, data, &size);
}

std::string Answer(int32_t status, const std::string& value) { return std::to_string(status) + " " + value; }

std::string GetNumber(int32_t (*getter)(int32_t*)) {
    int32_t value = -99;
    const int32_t status = getter(&value);
    return Answer(status, std::to_string(value));
}

std::string GetModel() {
    char model[kStringFieldSize] = "unset";
    const int32_t status = FilterGetSpkModel(model);
    return Answer(status, model);
}

class SelectionPeek : public LibraryTest {
protected:
    void SetUp() override {
        vfs_ = &FaultVfs::Install();  // before the store's connections open
        LibraryTest::SetUp();
    }

    // Runs zc_peer with args to its end; true when it wrote expected.
    static ::testing::AssertionResult RunPeer(const std::vector<std::string>& args, const std::string& expected) {
        const Peer::Result r = Peer::Run(Peer::PeerPath(), args);
        if (!r.exit.exited || r.exit.code != 0 || r.out != expected + "\n")
            return ::testing::AssertionFailure() << "zc_peer wrote \"" << r.out << "\", code " << r.exit.code;
        return ::testing::AssertionSuccess();
    }

    FaultVfs* vfs_ = nullptr;
};

TEST_F(SelectionPeek, AnotherProcessesWriteIsFoundByTheNextRead) {
    const std::string path = kSelectionPath;
    struct Case {
        const char* what;
        std::vector<std::string> write;  // zc_peer's, answered "ok"
        const char* name;
        std::function<std::string()> read;
        std::string expected;
        std::optional<RawValue> stored;  // the value afterwards
    };
    const Case cases[] = {
        {"a number changed", {"set-dword", "HKCU", path, kRoomIdValue, "3"}, kRoomIdValue,
         [] { return GetNumber(FilterGetRoomID); }, Answer(StatusOk, "3"), Dword(3)},
        {"the rate changed", {"set-dword", "HKCU", path, kSampleRateValue, "44100"}, kSampleRateValue,
         [] { return GetNumber(FilterGetSampleRate); }, Answer(StatusOk, "44100"), Dword(44100)},
        {"the model changed", {"set-sz", "HKCU", path, kSpeakerModelValue, "HD 800"}, kSpeakerModelValue, GetModel,
         Answer(StatusOk, "HD 800"), Sz("HD 800")},
        // Read under the mutex, which makes it again.
        {"the value deleted", {"delete-value", "HKCU", path, kEffectIdValue}, kEffectIdValue,
         [] { return GetNumber(FilterGetEffectID); }, Answer(StatusOk, "0"), Dword(0)},
        {"the value made of another type", {"set-sz", "HKCU", path, kFilterClassValue, "2"}, kFilterClassValue,
         [] { return GetNumber(FilterGetClass); }, Answer(StatusOk, "1"), Sz("2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.read();
        // Known here, so that the next read is answered without the mutex
        // unless the write is noticed.
        ASSERT_EQ(Peek(c.name), kErrorSuccess);
        ASSERT_TRUE(RunPeer(c.write, "ok"));
        EXPECT_EQ(c.read(), c.expected);
        EXPECT_EQ(c.read(), c.expected);
        EXPECT_EQ(Selection(c.name), c.stored);
    }
}

TEST_F(SelectionPeek, AWriterKilledBetweenItsCommitAndItsCountLeavesEveryReadGoingToTheStore) {
    constexpr int kEndedAtCommit = 42;
    ASSERT_EQ(GetNumber(FilterGetRoomID), Answer(StatusOk, "1"));
    ASSERT_EQ(Peek(kRoomIdValue), kErrorSuccess);

    Peer writer([&] {
        RegKey key;
        if (Create(RootCurrentUser(), kSelectionPath, &key) != kErrorSuccess) return 1;
        vfs_->ExitAtCommit("/user.db", kEndedAtCommit);
        SetDword(key.get(), kRoomIdValue, 3);
        return 2;
    });
    const Peer::Exit exit = writer.Wait();
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, kEndedAtCommit);

    // Committed, never counted: nothing is known until a writer counts.
    for (int read = 0; read < 3; ++read) {
        EXPECT_EQ(Peek(kRoomIdValue), kErrorNotSupported);
        EXPECT_EQ(GetNumber(FilterGetRoomID), Answer(StatusOk, "3"));
    }
    ASSERT_EQ(FilterSetRoomID(2), StatusOk);
    EXPECT_EQ(GetNumber(FilterGetRoomID), Answer(StatusOk, "2"));
    EXPECT_EQ(Peek(kRoomIdValue), kErrorSuccess);
}

TEST_F(SelectionPeek, AnotherProcessesGroupIsFoundWholeOnceItEnds) {
    const std::string path = kSelectionPath;
    Peer group({"begin-group", "HKCU", "set-dword", "HKCU", path, kRoomIdValue, "3", "set-dword", "HKCU", path,
                kEffectIdValue, "9", "wait-input", "end-group", "HKCU"});
    ASSERT_TRUE(group.Expect("grouped"));
    ASSERT_TRUE(group.Expect("ok"));
    ASSERT_TRUE(group.Expect("ok"));
    // Its writes are not committed: what this process knew still stands.
    for (int read = 0; read < 2; ++read) {
        EXPECT_EQ(GetNumber(FilterGetRoomID), Answer(StatusOk, "1"));
        EXPECT_EQ(GetNumber(FilterGetEffectID), Answer(StatusOk, "0"));
    }
    EXPECT_EQ(Peek(kRoomIdValue), kErrorSuccess);
    ASSERT_TRUE(group.WriteLine("go"));
    ASSERT_TRUE(group.Expect("go"));
    ASSERT_TRUE(group.Expect("ended"));
    EXPECT_EQ(GetNumber(FilterGetRoomID), Answer(StatusOk, "3"));
    EXPECT_EQ(GetNumber(FilterGetEffectID), Answer(StatusOk, "9"));
}

// Each read starts after the one before returned, so it finds the same
// write or a later one; the last finds the last.
TEST_F(SelectionPeek, AReaderRacingAWriterNeverGoesBack) {
    constexpr int kWrites = 1500;
    PutSelection(kRoomIdValue, Dword(0));
    Peer writer({"loop-set-dword", "HKCU", kSelectionPath, kRoomIdValue, std::to_string(kWrites)});
    int32_t last = 0;
    int reads = 0;
    for (;;) {
        // Its last line, looked for now and then (a wait that rounds to
        // no milliseconds does not look).
        const bool done = reads % 64 == 0 && writer.ReadLine(std::chrono::milliseconds(5)).has_value();
        int32_t value = -1;
        ASSERT_EQ(FilterGetRoomID(&value), StatusOk);
        ++reads;
        ASSERT_GE(value, last) << "after " << reads << " reads";
        last = value;
        if (done) break;
    }
    EXPECT_EQ(last, kWrites - 1);
    EXPECT_TRUE(writer.Wait().exited);
}

TEST_F(SelectionPeek, AGroupOfThisProcessIsNotAnsweredBeforeItsCommitNorAForksParentsKnowledge) {
    ASSERT_EQ(GetNumber(FilterGetRoomID), Answer(StatusOk, "1"));
    ASSERT_EQ(Peek(kRoomIdValue), kErrorSuccess);

    // In a child the parent's knowledge may hold what only the parent's
    // group would commit.
    Peer child([] { return Peek(kRoomIdValue) == kErrorNotSupported ? 0 : 1; });
    EXPECT_EQ(child.Wait().code, 0);

    std::promise<void> written;
    std::promise<void> end;
    std::thread grouping([&] {
        ScopedGroup group(RootCurrentUser());
        RegKey key;
        Create(RootCurrentUser(), kSelectionPath, &key);
        SetDword(key.get(), kRoomIdValue, 7);
        written.set_value();
        end.get_future().wait();
    });
    written.get_future().wait();
    EXPECT_EQ(Peek(kRoomIdValue), kErrorNotSupported);
    end.set_value();
    grouping.join();
    EXPECT_EQ(Peek(kRoomIdValue), kErrorSuccess);
    EXPECT_EQ(GetNumber(FilterGetRoomID), Answer(StatusOk, "7"));
}

// A child forked while threads of the library and of the process use the
// store (the watcher, a setter, getters, a walk of keys) finds none of their
// locks held: its own calls complete and answer what the store holds.
TEST_F(SelectionPeek, AChildForkedWhileThreadsUseTheStoreCompletesItsCalls) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded process that starts a thread, as a child's "
                    "commit may (the store's checkpointer)";
#endif
#if defined(__SANITIZE_ADDRESS__)
    // Seen: a child stuck in the runtime's allocator lock, taken by a parent's
    // thread at the fork; glibc's malloc is made safe across a fork, this
    // runtime's is not.
    GTEST_SKIP() << "AddressSanitizer's allocator is not safe across a fork of a multi-threaded process";
#endif
    constexpr int kForks = 150;
    std::atomic<bool> stop{false};
    struct Threads : std::vector<std::thread> {
        std::atomic<bool>& stop;
        explicit Threads(std::atomic<bool>& stop) : stop(stop) {}
        ~Threads() {
            stop.store(true);
            for (std::thread& thread : *this) thread.join();
        }
    } threads(stop);
    threads.emplace_back([&] {
        for (int32_t room = 1; !stop.load(); room = 3 - room) FilterSetRoomID(room);
    });
    threads.emplace_back([&] {
        int32_t room = 0;
        while (!stop.load()) FilterGetRoomID(&room);
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            RegKey key;
            if (Open(RootCurrentUser(), kSelectionPath, &key) == kErrorSuccess) ReadValue(key.get(), kRoomIdValue);
        }
    });
    for (int fork = 0; fork < kForks; ++fork) {
        SCOPED_TRACE(fork);
        // The effect is the child's alone: the parent's threads go on
        // changing the room meanwhile.
        const int32_t effect = 100 + fork;
        Peer child([effect] {
            int32_t room = 0;
            if (FilterGetRoomID(&room) != StatusOk || room < 1 || room > 2) return 1;
            // The built-in filter plays whatever the effect: unchanged.
            if (FilterSetEffectID(effect) != StatusSelectionUnchanged) return 2;
            int32_t found = 0;
            if (FilterGetEffectID(&found) != StatusOk || found != effect) return 3;
            RegKey key;
            if (Open(RootCurrentUser(), kSelectionPath, &key) != kErrorSuccess) return 4;
            if (ReadValue(key.get(), kEffectIdValue).bytes != DwordBytes(static_cast<uint32_t>(effect))) return 5;
            return 0;
        });
        const Peer::Exit exit = child.Wait(std::chrono::seconds(20));
        ASSERT_FALSE(exit.timed_out) << "the child hung";
        ASSERT_TRUE(exit.exited);
        ASSERT_EQ(exit.code, 0);
    }
}

}  // namespace
}  // namespace zc::test
