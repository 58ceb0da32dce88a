// SPDX-License-Identifier: MIT
// The watcher thread: change passes, their order, and the callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fault_host.h"
#include "support/peer.h"
#include "support/library.h"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

// What the callbacks saw, shared with the test thread.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> change_values;
    std::vector<std::thread::id> change_threads;
    int deliveries = 0;
    std::vector<std::string> order;
    // While set, the change callback blocks until released.
    bool hold = false;
    bool held = false;
    // The change callback writes the selection this many more times.
    int rewrites = 0;

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        change_values.clear();
        change_threads.clear();
        deliveries = 0;
        order.clear();
        hold = held = false;
        rewrites = 0;
    }
    template <typename Predicate>
    bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return predicate(); });
    }
    size_t Changes() {
        std::lock_guard<std::mutex> lock(mutex);
        return change_values.size();
    }
};

Observed g_observed;

void ZC_CALL OnChange(uint32_t value) {
    bool write = false;
    {
        std::unique_lock<std::mutex> lock(g_observed.mutex);
        g_observed.change_values.push_back(value);
        g_observed.change_threads.push_back(std::this_thread::get_id());
        g_observed.order.push_back("change");
        if (g_observed.hold) {
            g_observed.held = true;
            g_observed.changed.notify_all();
            g_observed.changed.wait(lock, [] { return !g_observed.hold; });
        }
        if (g_observed.rewrites > 0) {
            --g_observed.rewrites;
            write = true;
        }
        g_observed.changed.notify_all();
    }
    if (write) FilterSetEffectID(static_cast<int32_t>(g_observed.Changes()));
}

int32_t ZC_CALL OnLoad(int32_t, const unsigned char*, int32_t, int32_t) {
    std::lock_guard<std::mutex> lock(g_observed.mutex);
    ++g_observed.deliveries;
    g_observed.order.push_back("load");
    g_observed.changed.notify_all();
    return 0;
}

class WatcherTest : public LibraryTest {
protected:
    void SetUp() override {
        g_observed.Reset();
        LibraryTest::SetUp();
        // The first start on a fresh store writes the selection, and the
        // pass of that write may come at any time after the start returns.
        // The stop ends that pass; a second start writes nothing.
        ASSERT_EQ(ZCUninitialise(), StatusOk);
        ASSERT_EQ(ZCInitialise(), StatusOk);
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(g_observed.mutex);
            g_observed.hold = false;
            g_observed.changed.notify_all();
        }
        ZCUninitialise();
        RegisterChangeCallbackWhileStopped();
    }
    // The pair survives stops: clear it for the next test.
    void RegisterChangeCallbackWhileStopped() {
        if (ZCInitialise() == StatusOk) {
            RegisterChangeCallback(nullptr, 0);
            ZCUninitialise();
        }
    }
    void WriteSelection(int32_t room) { PutSelection("RoomID", Dword(room)); }
};

TEST_F(WatcherTest, AWriteToTheSelectionCallsTheChangeCallbackOnTheWatcherThread) {
    ASSERT_EQ(RegisterChangeCallback(OnChange, 42), StatusOk);
    WriteSelection(3);
    ASSERT_TRUE(g_observed.WaitFor([] { return !g_observed.change_values.empty(); }));
    std::lock_guard<std::mutex> lock(g_observed.mutex);
    EXPECT_EQ(g_observed.change_values[0], 42u);
    EXPECT_NE(g_observed.change_threads[0], std::this_thread::get_id());
    EXPECT_EQ(g_observed.deliveries, 0);  // no load callback registered
}

TEST_F(WatcherTest, AWriteByAnotherProcessCallsTheChangeCallback) {
    ASSERT_EQ(RegisterChangeCallback(OnChange, 77), StatusOk);
    Peer writer({"set-dword", "HKCU", kSelectionPath, "RoomID", "33"});
    ASSERT_TRUE(writer.Expect("ok"));
    ASSERT_TRUE(g_observed.WaitFor([] {
        return std::find(g_observed.change_values.begin(), g_observed.change_values.end(), 77u) !=
               g_observed.change_values.end();
    }));
    int32_t room = 0;
    EXPECT_EQ(FilterGetRoomID(&room), StatusOk);
    EXPECT_EQ(room, 33);
}

TEST_F(WatcherTest, DeliveryComesBeforeTheChangeCallback) {
    ASSERT_EQ(THRegisterLoadFilter(OnLoad), StatusOk);
    ASSERT_EQ(RegisterChangeCallback(OnChange, 1), StatusOk);
    WriteSelection(4);
    ASSERT_TRUE(g_observed.WaitFor([] { return !g_observed.change_values.empty(); }));
    std::lock_guard<std::mutex> lock(g_observed.mutex);
    ASSERT_GE(g_observed.order.size(), 2u);
    EXPECT_EQ(g_observed.order[0], "load");
    EXPECT_EQ(g_observed.order[1], "change");
}

TEST_F(WatcherTest, WritesElsewhereWakeNobody) {
    ASSERT_EQ(RegisterChangeCallback(OnChange, 1), StatusOk);
    // Let the passes of the start's own writes run out first.
    WriteSelection(2);
    ASSERT_TRUE(g_observed.WaitFor([] { return !g_observed.change_values.empty(); }));
    for (size_t seen = 0; seen != g_observed.Changes();) {
        seen = g_observed.Changes();
        std::this_thread::sleep_for(150ms);
    }
    g_observed.Reset();
    PutValue(RootLocalMachine(), kCataloguePath + "\\{entry}", "FilterClass", Dword(2));
    PutValue(RootCurrentUser(), "Software\\Zuro\\ZuroControl\\1.0\\TavinHph", "Beside", Dword(1));
    PutValue(RootCurrentUser(), "Software\\Other", "Value", Dword(1));
    EXPECT_FALSE(g_observed.WaitFor([] { return !g_observed.change_values.empty(); }, 300ms));
    // The watcher is still armed: a selection write is seen.
    WriteSelection(5);
    EXPECT_TRUE(g_observed.WaitFor([] { return !g_observed.change_values.empty(); }));
}

// With nothing to call, a change passes and the watcher stays unarmed:
// neither this process's writes nor another's wake it again. A callback
// registered then is called for the next change, of either.
TEST_F(WatcherTest, WithNoCallbackTheWatcherSleepsUntilOneIsRegistered) {
    ScopedFaultHost fault;  // counts the arming
    WriteSelection(2);      // passes unseen: the watcher then stays unarmed
    for (int arms = -1; arms != fault->Calls(HostOp::RegNotifyChangeKeyValue);) {
        arms = fault->Calls(HostOp::RegNotifyChangeKeyValue);
        std::this_thread::sleep_for(150ms);
    }
    const int armed = fault->Calls(HostOp::RegNotifyChangeKeyValue);
    for (int room = 3; room < 8; ++room) ASSERT_EQ(FilterSetRoomID(room), StatusOk);
    Peer writer({"set-dword", "HKCU", kSelectionPath, "EffectID", "5"});
    ASSERT_TRUE(writer.Expect("ok"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fault->Calls(HostOp::RegNotifyChangeKeyValue), armed);

    ASSERT_EQ(RegisterChangeCallback(OnChange, 21), StatusOk);
    EXPECT_EQ(fault->Calls(HostOp::RegNotifyChangeKeyValue), armed + 1);
    ASSERT_EQ(RegisterChangeCallback(OnChange, 22), StatusOk);  // armed already
    EXPECT_EQ(fault->Calls(HostOp::RegNotifyChangeKeyValue), armed + 1);
    ASSERT_EQ(FilterSetRoomID(9), StatusOk);
    ASSERT_TRUE(g_observed.WaitFor([] { return !g_observed.change_values.empty(); }));
    {
        std::lock_guard<std::mutex> lock(g_observed.mutex);
        EXPECT_EQ(g_observed.change_values[0], 22u);
    }
    Peer other({"set-dword", "HKCU", kSelectionPath, "EffectID", "6"});
    ASSERT_TRUE(other.Expect("ok"));
    EXPECT_TRUE(g_observed.WaitFor([] { return g_observed.change_values.size() >= 2; }));
}

TEST_F(WatcherTest, AChangeCallbackThatWritesTheSelectionCausesFurtherPasses) {
    {
        std::lock_guard<std::mutex> lock(g_observed.mutex);
        g_observed.rewrites = 4;
    }
    ASSERT_EQ(RegisterChangeCallback(OnChange, 7), StatusOk);
    WriteSelection(6);
    EXPECT_TRUE(g_observed.WaitFor([] { return g_observed.change_values.size() >= 5; }));
}

TEST_F(WatcherTest, AChangePendingAtTheStopGetsOneLastPassWithoutDelivery) {
    ASSERT_EQ(THRegisterLoadFilter(OnLoad), StatusOk);
    ASSERT_EQ(RegisterChangeCallback(OnChange, 9), StatusOk);
    {
        std::lock_guard<std::mutex> lock(g_observed.mutex);
        g_observed.hold = true;
    }
    ScopedFaultHost fault;  // to see the stop event being signalled
    WriteSelection(7);
    ASSERT_TRUE(g_observed.WaitFor([] { return g_observed.held; }));
    // The pass is inside the change callback: a new write leaves the change
    // event signalled, then the stop is signalled beside it.
    WriteSelection(8);
    std::this_thread::sleep_for(200ms);
    std::thread stopper([] { EXPECT_EQ(ZCUninitialise(), StatusOk); });
    while (fault->Calls(HostOp::SetEvent) == 0) std::this_thread::sleep_for(1ms);
    int deliveries;
    {
        std::lock_guard<std::mutex> lock(g_observed.mutex);
        deliveries = g_observed.deliveries;
        g_observed.hold = false;
        g_observed.changed.notify_all();
    }
    stopper.join();
    std::lock_guard<std::mutex> lock(g_observed.mutex);
    EXPECT_EQ(g_observed.change_values.size(), 2u);
    EXPECT_EQ(g_observed.deliveries, deliveries);
    EXPECT_EQ(g_observed.order.back(), "change");
}

TEST_F(WatcherTest, TheChangeCallbackSurvivesAStop) {
    ASSERT_EQ(RegisterChangeCallback(OnChange, 11), StatusOk);
    ASSERT_EQ(ZCUninitialise(), StatusOk);
    // Refused while stopped, and the registered pair stays.
    EXPECT_EQ(RegisterChangeCallback(OnChange, 99), StatusNotInitialised);
    EXPECT_EQ(RegisterChangeCallback(nullptr, 0), StatusNotInitialised);
    ASSERT_EQ(ZCInitialise(), StatusOk);
    // The load callback does not survive.
    EXPECT_EQ(THRequestCurrentFilter(), StatusLoadFailed);
    WriteSelection(9);
    ASSERT_TRUE(g_observed.WaitFor([] { return !g_observed.change_values.empty(); }));
    std::lock_guard<std::mutex> lock(g_observed.mutex);
    EXPECT_EQ(g_observed.change_values[0], 11u);
}

TEST_F(WatcherTest, ANullCallbackIsNeverCalled) {
    ASSERT_EQ(RegisterChangeCallback(OnChange, 1), StatusOk);
    ASSERT_EQ(RegisterChangeCallback(nullptr, 5), StatusOk);
    ASSERT_EQ(THRegisterLoadFilter(OnLoad), StatusOk);
    WriteSelection(10);
    // The delivery shows the pass ran; no change callback came with it.
    ASSERT_TRUE(g_observed.WaitFor([] { return g_observed.deliveries > 0; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(g_observed.Changes(), 0u);
}

// Each callback checks it is called with its own user value.
std::atomic<int> g_torn{0};
std::atomic<int> g_calls{0};
void ZC_CALL OnChangeA(uint32_t value) {
    ++g_calls;
    if (value != 0xAAAAAAAAu) ++g_torn;
}
void ZC_CALL OnChangeB(uint32_t value) {
    ++g_calls;
    if (value != 0xBBBBBBBBu) ++g_torn;
}
// Called through the other form's type, either would see its flags in
// another place.
int32_t ZC_CALL OnLoadQuiet(int32_t, const unsigned char*, int32_t, int32_t flags) {
    if (flags != 1) ++g_torn;
    return 0;
}
int32_t ZC_CALL OnLoadExQuiet(int32_t, const unsigned char*, size_t, int32_t, int32_t flags) {
    if (flags != 1) ++g_torn;
    return 0;
}

TEST_F(WatcherTest, CallbacksReplacedFromManyThreadsAreNeverTorn) {
    g_torn = 0;
    g_calls = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &stop] {
            for (int i = 0; !stop; ++i) {
                switch ((i + t) % 5) {
                    case 0: RegisterChangeCallback(OnChangeA, 0xAAAAAAAAu); break;
                    case 1: RegisterChangeCallback(OnChangeB, 0xBBBBBBBBu); break;
                    case 2: RegisterChangeCallback(nullptr, 0); THRegisterLoadFilter(nullptr); break;
                    case 3: THRegisterLoadFilter(OnLoadQuiet); break;
                    case 4: THRegisterLoadFilterEx(OnLoadExQuiet); break;
                }
            }
        });
    }
    // Another process writes the selection all the while.
    Peer writer({"loop-set-dword", "HKCU", kSelectionPath, "EffectID", "3000"});
    const auto done = writer.ReadLine(std::chrono::seconds(60));
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(done, std::optional<std::string>("done 3000"));
    EXPECT_EQ(g_torn.load(), 0);
    EXPECT_GT(g_calls.load(), 0);
}

}  // namespace
}  // namespace zc::test
