// SPDX-License-Identifier: MIT
// Several processes on one store: notification across processes, the
// named mutex between them, keys deleted by another process, many writers
// at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "host/host_test_util.h"
#include "support/peer.h"

namespace zc::test {
namespace {

// Runs helper processes against the same store as the test and checks what each side sees of the
// other. A Peer is started with a list of commands and answers on its output, and the test reads
// those lines with Expect() to know how far it has got. These answers, not sleeps, put the two
// processes in order: a write follows "armed", and a lock attempt follows "held". Wait() then
// collects the exit, which shows whether the commands succeeded or a signal ended the process.
constexpr uint32_t kLong = 10000;
// Relative to a root: the test uses it with RootCurrentUser() and the peers with "HKCU", so both
// mean the same key.
const char kSelected[] = "Software\\Zuro\\ZuroControl\\1.0\\TavinHph\\Selected";

class MultiProcess : public StoreTest {};

TEST_F(MultiProcess, WriteInAnotherProcessSignalsThisOne) {
    RegKey watched;
    ASSERT_EQ(Create(RootCurrentUser(), kSelected, &watched, kKeyNotify), 0);
    ObjectHandle event;
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    // Armed before the peer starts, because a registration reports only changes made after it.
    ASSERT_EQ(host().RegNotifyChangeKeyValue(watched.get(), true, kNotifyChangeLastSet, event.get(), true), 0);

    // Two commands in one process: the first writes outside the watched key, the second into it.
    // Each answers with its own "ok".
    Peer other({"set-dword", "HKCU", "Software\\Zuro\\Elsewhere", "V", "1", "set-dword", "HKCU", kSelected, "RoomID",
                "5"});
    ASSERT_TRUE(other.Expect("ok"));
    ASSERT_TRUE(other.Expect("ok"));
    EXPECT_EQ(host().WaitForSingleObject(event.get(), kLong), kWaitObject0);
    EXPECT_EQ(other.Wait().code, 0);

    // A second handle is needed to read the value, as watched was asked for with the notify right
    // alone.
    RegKey reader;
    ASSERT_EQ(Open(RootCurrentUser(), kSelected, &reader), 0);
    EXPECT_EQ(ReadValue(reader.get(), "RoomID").bytes, DwordBytes(5));
}

TEST_F(MultiProcess, WriteInThisProcessSignalsAnother) {
    RegKey key;
    ASSERT_EQ(Create(RootCurrentUser(), kSelected, &key), 0);
    Peer watcher({"wait-change", "HKCU", kSelected, "10000"});
    // Without this the write could come before the watcher has armed, and it would then wait for a
    // change that is already past.
    ASSERT_TRUE(watcher.Expect("armed"));
    ASSERT_EQ(SetDword(key.get(), "EffectID", 3), 0);
    EXPECT_TRUE(watcher.Expect("changed"));
}

TEST_F(MultiProcess, WriteToAnotherKeyDoesNotSignalAnotherProcess) {
    RegKey other;
    ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\Other", &other), 0);
    // The limit is short here because running into it is the expected outcome.
    Peer watcher({"wait-change", "HKCU", kSelected, "300"});
    ASSERT_TRUE(watcher.Expect("armed"));
    ASSERT_EQ(SetDword(other.get(), "V", 1), 0);
    ASSERT_EQ(SetDword(RootLocalMachine(), "V", 1), 0);
    EXPECT_TRUE(watcher.Expect("timeout"));
}

TEST_F(MultiProcess, KeyDeletedByAnotherProcessFailsHereWithKeyDeleted) {
    RegKey key;
    ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\Doomed", &key), 0);
    ASSERT_EQ(SetDword(key.get(), "V", 1), 0);
    Peer deleter({"delete-key", "HKCU", "Software\\Zuro\\Doomed"});
    ASSERT_TRUE(deleter.Expect("ok"));
    ASSERT_EQ(deleter.Wait().code, 0);

    uint32_t size = 0;
    // The handle is still open but its key is gone. Reading, writing and enumerating must all say
    // so with this code, rather than report a missing value or an empty key.
    EXPECT_EQ(host().RegQueryValueEx(key.get(), "V", nullptr, nullptr, &size), kErrorKeyDeleted);
    EXPECT_EQ(SetDword(key.get(), "V", 2), kErrorKeyDeleted);
    char name[64];
    uint32_t length = sizeof name;
    EXPECT_EQ(host().RegEnumKeyEx(key.get(), 0, name, &length, nullptr), kErrorKeyDeleted);
    RegKey zuro;
    ASSERT_EQ(Open(RootCurrentUser(), "Software\\Zuro", &zuro), 0);
    // The parent being empty also shows that the refused write did not bring the key back.
    EXPECT_TRUE(Subkeys(zuro.get()).empty());
}

TEST_F(MultiProcess, EnumerationFollowsKeysChangedByAnotherProcess) {
    RegKey parent;
    ASSERT_EQ(Create(RootCurrentUser(), "Software\\Filters", &parent), 0);
    for (const char* name : {"{A}", "{B}", "{C}", "{D}"}) {
        RegKey child;
        ASSERT_EQ(Create(parent.get(), name, &child), 0);
    }
    // Enumerates by hand instead of with Subkeys(), because the other process has to step in
    // between two indices.
    char name[64];
    uint32_t length = sizeof name;
    ASSERT_EQ(host().RegEnumKeyEx(parent.get(), 0, name, &length, nullptr), 0);
    ASSERT_EQ(std::string(name), "{A}");
    // The call left 3 here, the length of "{A}", which has no room for the next name and its
    // terminator.
    length = sizeof name;
    ASSERT_EQ(host().RegEnumKeyEx(parent.get(), 1, name, &length, nullptr), 0);
    ASSERT_EQ(std::string(name), "{B}");

    // Another process removes what this one stands on and adds before it.
    Peer other({"delete-key", "HKCU", "Software\\Filters\\{B}", "create-key", "HKCU", "Software\\Filters\\{0}"});
    ASSERT_TRUE(other.Expect("ok"));
    ASSERT_TRUE(other.Expect("ok"));
    ASSERT_EQ(other.Wait().code, 0);

    // Now {0} {A} {C} {D}: the next index after {B} is {A}'s old place.
    length = sizeof name;
    ASSERT_EQ(host().RegEnumKeyEx(parent.get(), 1, name, &length, nullptr), 0);
    EXPECT_EQ(std::string(name), "{A}");
    length = sizeof name;
    ASSERT_EQ(host().RegEnumKeyEx(parent.get(), 2, name, &length, nullptr), 0);
    // {C} keeps index 2: {B} went and {0} came in before it, so the two changes cancel out. A host
    // that remembers its place from the last call must notice both.
    EXPECT_EQ(std::string(name), "{C}");
    length = sizeof name;
    ASSERT_EQ(host().RegEnumKeyEx(parent.get(), 3, name, &length, nullptr), 0);
    EXPECT_EQ(std::string(name), "{D}");
    length = sizeof name;
    // The four keys take up indices 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(host().RegEnumKeyEx(parent.get(), 4, name, &length, nullptr), kErrorNoMoreItems);
}

TEST_F(MultiProcess, OtherProcessReadsWhatThisOneWrote) {
    RegKey key;
    ASSERT_EQ(Create(RootLocalMachine(), "Software\\Zuro\\ZuroControl\\1.0\\Filters", &key), 0);
    ASSERT_EQ(SetDword(key.get(), "Count", 42), 0);
    Peer reader({"get-dword", "HKLM", "Software\\Zuro\\ZuroControl\\1.0\\Filters", "Count", "get-dword", "HKLM",
                 "Software\\Zuro\\ZuroControl\\1.0\\Filters", "Missing"});
    EXPECT_TRUE(reader.Expect("dword 42"));
    // 2 is the Windows code for something not found. The key exists here, so it is the value that
    // is missing.
    EXPECT_TRUE(reader.Expect("error 2 query Missing"));
    // The second command failed, so the exit code is 1 although the first one succeeded.
    EXPECT_EQ(reader.Wait().code, 1);
}

TEST_F(MultiProcess, ManyWritersAtOnceNeverSeeBusy) {
    constexpr int kWriters = 6;
    constexpr int kWrites = 300;
    std::vector<std::unique_ptr<Peer>> writers;
    // Each writer runs two loops: one on a value that all the writers share and one in a key of
    // its own, so both contention on one key and the creation of neighbouring keys are covered.
    for (int i = 0; i < kWriters; ++i) {
        std::string own = "Software\\Busy\\Writer" + std::to_string(i);
        writers.push_back(std::make_unique<Peer>(std::vector<std::string>{
            "wait-input", "loop-set-dword", "HKCU", "Software\\Busy", "Shared", std::to_string(kWrites),
            "loop-set-dword", "HKCU", own, "Own", std::to_string(kWrites)}));
    }
    // The writers hold at "wait-input" until they get a line. Starting them all first and then
    // releasing them makes their writes overlap; otherwise the early ones could finish before the
    // last had started.
    for (auto& writer : writers) ASSERT_TRUE(writer->WriteLine("start"));
    // This process writes at the same time.
    RegKey key;
    ASSERT_EQ(Create(RootCurrentUser(), "Software\\Busy", &key), 0);
    for (int i = 0; i < kWrites; ++i) ASSERT_EQ(SetDword(key.get(), "Mine", static_cast<uint32_t>(i)), 0);

    for (auto& writer : writers) {
        // "go" is the peer's own answer to being released, not an echo: the line sent was "start".
        EXPECT_TRUE(writer->Expect("go"));
        // One "done" for each loop. The limit is generous because 6 writers with 600 writes each
        // and 300 from this process make 3900 writes on one store.
        EXPECT_TRUE(writer->Expect("done " + std::to_string(kWrites), std::chrono::seconds(60)));
        EXPECT_TRUE(writer->Expect("done " + std::to_string(kWrites), std::chrono::seconds(60)));
        EXPECT_EQ(writer->Wait(std::chrono::seconds(60)).code, 0);
    }
    // Whichever writer came last, its final write was 299, so the result does not depend on how
    // the writers interleaved.
    EXPECT_EQ(ReadValue(key.get(), "Shared").bytes, DwordBytes(kWrites - 1));
    EXPECT_EQ(ReadValue(key.get(), "Mine").bytes, DwordBytes(kWrites - 1));
    EXPECT_EQ(Subkeys(key.get()).size(), static_cast<size_t>(kWriters));
}

TEST_F(MultiProcess, FreshStoreOpenedByManyProcessesAtOnce) {
    // The first use of a store makes it; several first uses at the same
    // moment must all succeed, whoever makes it.
    for (int round = 0; round < 5; ++round) {
        // A new directory for each round, so that the peers meet a store nobody has opened. They
        // get it through their environment; this process keeps its own store.
        std::string dir = store_.dir() + "/fresh" + std::to_string(round);
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 8; ++i) {
            peers.push_back(std::make_unique<Peer>(
                std::vector<std::string>{"wait-input", "set-dword", "HKLM", "Software\\Zuro\\P" + std::to_string(i),
                                         "V", std::to_string(i)},
                Peer::Env{{"ZC_REGISTRY_DIR", dir}}));
        }
        // All eight are running by now, so their first uses of the store fall close together.
        for (auto& peer : peers) ASSERT_TRUE(peer->WriteLine("go"));
        for (auto& peer : peers) {
            EXPECT_TRUE(peer->Expect("go"));
            EXPECT_TRUE(peer->Expect("ok", std::chrono::seconds(60))) << "round " << round;
            EXPECT_EQ(peer->Wait(std::chrono::seconds(60)).code, 0);
        }
    }
}

// ---- Named mutex between processes -------------------------------------------------

TEST_F(MultiProcess, MutexHeldByAnotherProcessExcludesThisOne) {
    ObjectHandle mutex;
    ASSERT_EQ(host().CreateMutex("ZCRegMutex", mutex.out()), 0);
    Peer holder({"hold-mutex", "ZCRegMutex"});
    ASSERT_TRUE(holder.Expect("held"));
    EXPECT_EQ(host().WaitForSingleObject(mutex.get(), 0), kWaitTimeout);
    EXPECT_EQ(host().WaitForSingleObject(mutex.get(), 100), kWaitTimeout);

    ASSERT_TRUE(holder.WriteLine("release"));
    EXPECT_TRUE(holder.Expect("released"));
    EXPECT_EQ(host().WaitForSingleObject(mutex.get(), kLong), kWaitObject0);

    // And the other way round.
    Peer taker({"lock-mutex", "ZCRegMutex"});
    // Silence for 100 ms shows that the taker is blocked, since it prints a line as soon as it has
    // the mutex.
    EXPECT_FALSE(taker.ReadLine(std::chrono::milliseconds(100)).has_value());
    ASSERT_EQ(host().ReleaseMutex(mutex.get()), 0);
    // The number is the result of the taker's wait; 0 means an ordinary acquisition.
    EXPECT_TRUE(taker.Expect("locked 0"));
}

TEST_F(MultiProcess, MutexOfAKilledHolderIsTakenOver) {
    ObjectHandle mutex;
    ASSERT_EQ(host().CreateMutex("ZCRegMutex", mutex.out()), 0);
    Peer holder({"hold-mutex", "ZCRegMutex"});
    ASSERT_TRUE(holder.Expect("held"));
    EXPECT_EQ(host().WaitForSingleObject(mutex.get(), 0), kWaitTimeout);
    // SIGKILL cannot be caught, so the holder gets no chance to release the mutex.
    holder.Kill(SIGKILL);
    // The holder must be gone before the mutex is tried, so that the attempt below meets a dead
    // owner and not a dying one.
    Peer::Exit exit = holder.Wait();
    EXPECT_EQ(exit.signal, SIGKILL);

    uint32_t result = host().WaitForSingleObject(mutex.get(), kLong);
    // Both results make this process the owner. Whether the host reports the abandonment is left
    // open, but the release below is due either way.
    EXPECT_TRUE(result == kWaitObject0 || result == kWaitAbandoned) << result;
    ASSERT_EQ(host().ReleaseMutex(mutex.get()), 0);
    // Once released properly it is an ordinary mutex again.
    Peer next({"lock-mutex", "ZCRegMutex"});
    EXPECT_TRUE(next.Expect("locked 0"));
}

// Unlike the test above, the waiter is already blocked when the holder dies, so the death itself
// must let it through.
TEST_F(MultiProcess, WaiterInAnotherProcessGetsTheMutexOfAKilledHolder) {
    Peer holder({"hold-mutex", "ZCRegMutex"});
    ASSERT_TRUE(holder.Expect("held"));
    Peer waiter({"lock-mutex", "ZCRegMutex"});
    EXPECT_FALSE(waiter.ReadLine(std::chrono::milliseconds(100)).has_value());
    holder.Kill(SIGKILL);
    std::optional<std::string> line = waiter.ReadLine();
    ASSERT_TRUE(line.has_value());
    // 128 is the Windows value for an abandoned wait; as above, either result will do.
    EXPECT_TRUE(*line == "locked 0" || *line == "locked 128") << *line;
}

}  // namespace
}  // namespace zc::test
