// SPDX-License-Identifier: MIT
// Change notification within one process: one-shot, subtree or key only,
// values only unless names are asked for, ended by deletion and by closing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "host/host_test_util.h"

namespace zc::test {
namespace {

// Checks when a registered change notification sets its event and when it must stay quiet. The
// fixture holds two handles on one key, watched_ to register with and writer_ to change it, and
// one event that Arm() ties to watched_. A test arms, makes a change and then waits for the event;
// since a registration is spent by its first signal, it must arm again for the next. To show that
// nothing fired, a test first runs Barrier(), because an event that is still unset might only mean
// a late delivery. The later tests start their waits before the registration or the change, from a
// WaitingThread.
constexpr uint32_t kLong = 10000;  // ms: a signal that must come

class Notification : public StoreTest {
protected:
    void SetUp() override {
        RegKey setup;
        ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\Notify\\Watched\\Sub", &setup), 0);
        ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\Notify\\Other", &setup), 0);
        ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\Notify\\Barrier", &setup), 0);
        // Notify is the only right asked for, so the tests also show that it is enough to register
        // with; writes go through writer_.
        ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\Notify\\Watched", &watched_, kKeyNotify), 0);
        ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\Notify\\Watched", &writer_), 0);
        ASSERT_EQ(host().CreateEvent(event_.out()), 0);
    }

    // Returns at once and leaves event_ to be set later. A new call is needed after each signal.
    int32_t Arm(bool subtree = true, uint32_t filter = kNotifyChangeLastSet) {
        return host().RegNotifyChangeKeyValue(watched_.get(), subtree, filter, event_.get(), true);
    }

    // A true result also takes the signal, because the event resets itself when a wait succeeds. A
    // second call then sees only a newer signal.
    static bool Signalled(HObject event, uint32_t timeout_ms) {
        return host().WaitForSingleObject(event, timeout_ms) == kWaitObject0;
    }

    // Uses a handle of its own and creates the keys missing on the path. A failed assertion ends
    // only this helper, not the test that called it.
    static void Write(HKey root, const std::string& path, const char* name, uint32_t value) {
        RegKey key;
        ASSERT_EQ(Create(root, path, &key), 0);
        ASSERT_EQ(SetDword(key.get(), name, value), 0);
    }

    // Returns once every change made before it has been delivered: a
    // notification of its own, armed and fired after them.
    static void Barrier() {
        // A new number each time: a registry may pass over a write of the
        // bytes a value already holds.
        static uint32_t tick = 0;
        RegKey key;
        ASSERT_EQ(Open(RootCurrentUser(), "Software\\Zuro\\Notify\\Barrier", &key, kKeyAllAccess), 0);
        ObjectHandle event;
        ASSERT_EQ(host().CreateEvent(event.out()), 0);
        // Its own event and a watch on the Barrier key alone keep this apart from event_. As a
        // sibling of Watched, the key lies outside what Arm() watches.
        ASSERT_EQ(host().RegNotifyChangeKeyValue(key.get(), false, kNotifyChangeLastSet, event.get(), true), 0);
        ASSERT_EQ(SetDword(key.get(), "Tick", ++tick), 0);
        ASSERT_TRUE(Signalled(event.get(), kLong));
    }

    // A registration of its own on the Other key.
    static void ArmOther(RegKey* watch, ObjectHandle* event) {
        ASSERT_EQ(Open(RootCurrentUser(), "Software\\Zuro\\Notify\\Other", watch, kKeyNotify), 0);
        ASSERT_EQ(host().CreateEvent(event->out()), 0);
        ASSERT_EQ(host().RegNotifyChangeKeyValue(watch->get(), true, kNotifyChangeLastSet, event->get(), true), 0);
    }

    RegKey watched_;
    RegKey writer_;
    ObjectHandle event_;
};

TEST_F(Notification, ValueWriteSignalsOnceUntilArmedAgain) {
    ASSERT_EQ(Arm(), 0);
    EXPECT_FALSE(Signalled(event_.get(), 0));
    ASSERT_EQ(SetDword(writer_.get(), "RoomID", 1), 0);
    EXPECT_TRUE(Signalled(event_.get(), kLong));

    ASSERT_EQ(SetDword(writer_.get(), "RoomID", 2), 0);
    // Without the barrier, the check below could pass just because the signal for the second write
    // was still on its way.
    Barrier();
    EXPECT_FALSE(Signalled(event_.get(), 0)) << "spent after one signal";

    ASSERT_EQ(Arm(), 0);
    ASSERT_EQ(SetDword(writer_.get(), "RoomID", 3), 0);
    EXPECT_TRUE(Signalled(event_.get(), kLong));
}

TEST_F(Notification, ChangeBeforeArmingIsNotReported) {
    ASSERT_EQ(SetDword(writer_.get(), "RoomID", 1), 0);
    ASSERT_EQ(Arm(), 0);
    Barrier();
    EXPECT_FALSE(Signalled(event_.get(), 0));
}

TEST_F(Notification, SubtreeWatchSeesWritesBelow) {
    ASSERT_EQ(Arm(true), 0);
    Write(RootCurrentUser(), "Software\\Zuro\\Notify\\Watched\\Sub", "V", 1);
    EXPECT_TRUE(Signalled(event_.get(), kLong));
    ASSERT_EQ(Arm(true), 0);
    // Both keys below Sub are new, so the watch must also cover keys that did not exist when it
    // was armed.
    Write(RootCurrentUser(), "Software\\Zuro\\Notify\\Watched\\Sub\\Deeper\\Still", "V", 1);
    EXPECT_TRUE(Signalled(event_.get(), kLong));
}

TEST_F(Notification, KeyOnlyWatchIgnoresWritesBelow) {
    ASSERT_EQ(Arm(false), 0);
    Write(RootCurrentUser(), "Software\\Zuro\\Notify\\Watched\\Sub", "V", 1);
    Barrier();
    EXPECT_FALSE(Signalled(event_.get(), 0));
    // The registration from the start is still in use: the ignored write below the key did not
    // spend it.
    ASSERT_EQ(SetDword(writer_.get(), "V", 1), 0);
    EXPECT_TRUE(Signalled(event_.get(), kLong));
}

TEST_F(Notification, DeletingAValueIsAChange) {
    ASSERT_EQ(SetDword(writer_.get(), "V", 1), 0);
    ASSERT_EQ(Arm(), 0);
    ASSERT_EQ(host().RegDeleteValue(writer_.get(), "V"), 0);
    EXPECT_TRUE(Signalled(event_.get(), kLong));
}

TEST_F(Notification, WritingTheSameBytesAgainIsAChange) {
    ASSERT_EQ(SetDword(writer_.get(), "V", 7), 0);
    // Armed between the two writes, so only the second can signal. A host that skips writes of
    // unchanged bytes would fail here.
    ASSERT_EQ(Arm(), 0);
    ASSERT_EQ(SetDword(writer_.get(), "V", 7), 0);
    EXPECT_TRUE(Signalled(event_.get(), kLong));
}

TEST_F(Notification, WritesElsewhereNeverSignal) {
    ASSERT_EQ(Arm(), 0);
    Write(RootCurrentUser(), "Software\\Zuro\\Notify", "Parent", 1);
    Write(RootCurrentUser(), "Software\\Zuro\\Notify\\Other", "Sibling", 1);
    // The name begins with "Watched" but is another key; a host that compares paths as bare text
    // prefixes would signal here.
    Write(RootCurrentUser(), "Software\\Zuro\\Notify\\WatchedToo", "Prefix", 1);
    // The same path under the other root, which must not be taken for the watched key.
    Write(RootLocalMachine(), "Software\\Zuro\\Notify\\Watched", "OtherRoot", 1);
    Write(RootCurrentUser(), "Software\\Zuro", "TopOfTheTree", 1);
    Barrier();
    EXPECT_FALSE(Signalled(event_.get(), 0));
}

TEST_F(Notification, SubkeysComingAndGoingAreNameChangesOnly) {
    RegKey names_watch;
    ASSERT_EQ(Open(RootCurrentUser(), "Software\\Zuro\\Notify\\Watched", &names_watch, kKeyNotify), 0);
    ObjectHandle names_event;
    ASSERT_EQ(host().CreateEvent(names_event.out()), 0);
    // Two registrations on one key, each with its own handle and event: this one for names, the
    // fixture's for values. Each shows what the other must ignore.
    ASSERT_EQ(host().RegNotifyChangeKeyValue(names_watch.get(), true, kNotifyChangeName, names_event.get(), true), 0);
    ASSERT_EQ(Arm(true, kNotifyChangeLastSet), 0);

    RegKey created;
    // Sub exists already, so New is the only key created.
    ASSERT_EQ(Create(writer_.get(), "Sub\\New", &created), 0);
    EXPECT_TRUE(Signalled(names_event.get(), kLong));
    Barrier();
    EXPECT_FALSE(Signalled(event_.get(), 0)) << "a new key is no value change";

    // The creation spent this registration, so the deletion needs a new one.
    ASSERT_EQ(host().RegNotifyChangeKeyValue(names_watch.get(), true, kNotifyChangeName, names_event.get(), true), 0);
    created.Close();
    ASSERT_EQ(host().RegDeleteKey(writer_.get(), "Sub\\New"), 0);
    EXPECT_TRUE(Signalled(names_event.get(), kLong));
}

TEST_F(Notification, DeletedWatchedKeySignals) {
    RegKey sub;
    ASSERT_EQ(Open(RootCurrentUser(), "Software\\Zuro\\Notify\\Watched\\Sub", &sub, kKeyNotify), 0);
    // Only value changes are asked for, yet the loss of the watched key itself must still signal.
    ASSERT_EQ(host().RegNotifyChangeKeyValue(sub.get(), true, kNotifyChangeLastSet, event_.get(), true), 0);
    ASSERT_EQ(host().RegDeleteKey(writer_.get(), "Sub"), 0);
    EXPECT_TRUE(Signalled(event_.get(), kLong));
}

TEST_F(Notification, ClosingTheKeyEndsTheNotification) {
    ASSERT_EQ(Arm(), 0);
    watched_.Close();
    Signalled(event_.get(), 0);  // closing may signal, as the registry does; take it
    ASSERT_EQ(SetDword(writer_.get(), "V", 1), 0);
    Barrier();
    EXPECT_FALSE(Signalled(event_.get(), 0));
}

TEST_F(Notification, ArmingTwiceBeforeAChangeSignalsOnce) {
    ASSERT_EQ(Arm(), 0);
    // A second registration with the same key and event must not store up a second signal: after
    // the first change both are spent, and the next write stays silent.
    ASSERT_EQ(Arm(), 0);
    ASSERT_EQ(SetDword(writer_.get(), "V", 1), 0);
    EXPECT_TRUE(Signalled(event_.get(), kLong));
    ASSERT_EQ(SetDword(writer_.get(), "V", 2), 0);
    Barrier();
    EXPECT_FALSE(Signalled(event_.get(), 0));
}

TEST_F(Notification, WatchOnARootSeesTheWholeTree) {
    // The root is passed as the key itself, with no handle opened first.
    ASSERT_EQ(host().RegNotifyChangeKeyValue(RootCurrentUser(), true, kNotifyChangeLastSet, event_.get(), true), 0);
    Write(RootCurrentUser(), "Software\\Zuro\\Notify\\Other\\Far\\Away", "V", 1);
    EXPECT_TRUE(Signalled(event_.get(), kLong));
}

TEST_F(Notification, SeveralWatchesFireIndependently) {
    RegKey other_watch;
    ObjectHandle other_event;
    // An assertion inside ArmOther only returns from it. The wrapper ends this test as well,
    // instead of going on without a registration.
    ASSERT_NO_FATAL_FAILURE(ArmOther(&other_watch, &other_event));
    ASSERT_EQ(Arm(), 0);

    Write(RootCurrentUser(), "Software\\Zuro\\Notify\\Other", "V", 1);
    EXPECT_TRUE(Signalled(other_event.get(), kLong));
    // The watch on Watched has not fired and is still armed, which the next write confirms.
    EXPECT_FALSE(Signalled(event_.get(), 0));
    ASSERT_EQ(SetDword(writer_.get(), "V", 1), 0);
    EXPECT_TRUE(Signalled(event_.get(), kLong));
}

// Waits for events on another thread, so that the registrations can be
// made while the wait is under way.
class WaitingThread {
public:
    // events[0] is the event whose signal gives kWaitObject0; a null second means a wait for one
    // event only. The result starts as kWaitFailed, so a thread that never stored one cannot pass
    // for a success.
    explicit WaitingThread(HObject event, HObject second = nullptr) : args_{{event, second}, {kWaitFailed}} {
        EXPECT_EQ(host().CreateThread(
                      [](void* p) -> uint32_t {
                          auto* a = static_cast<Args*>(p);
                          a->result = host().WaitForMultipleObjects(a->events[1] ? 2 : 1, a->events, kLong);
                          return 0;
                      },
                      &args_, thread_.out()),
                  0);
        // Not a condition of the test: only makes the wait likely to have
        // begun before what follows.
        host().WaitForSingleObject(thread_.get(), 50);
    }
    // An assertion that ends the test early still waits for the thread,
    // which writes its result here.
    ~WaitingThread() { host().WaitForSingleObject(thread_.get(), 2 * kLong); }
    // The thread holds the address of args_, so the object must stay where it is.
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;

    // What the wait returned.
    uint32_t Result() {
        // The thread's own wait ends after kLong at the latest, so twice that is enough for it to
        // finish. The result is read only once it has ended.
        if (host().WaitForSingleObject(thread_.get(), 2 * kLong) != kWaitObject0) return kWaitFailed;
        return args_.result;
    }

private:
    struct Args {
        HObject events[2];
        std::atomic<uint32_t> result;
    } args_;
    ObjectHandle thread_;
};

TEST_F(Notification, AWaitUnderWayIsSignalledByARegistrationMadeAfterItBegan) {
    // A wait that ended leaves the thread quiet: the next registration is
    // its only because this wait is under way.
    ASSERT_NO_FATAL_FAILURE(Barrier());
    WaitingThread waiter(event_.get());
    // The registration comes after the wait on purpose: a host that looks up registrations only
    // when a wait begins would miss it.
    ASSERT_EQ(Arm(), 0);
    ASSERT_EQ(SetDword(writer_.get(), "V", 1), 0);
    EXPECT_EQ(waiter.Result(), kWaitObject0);
}

TEST_F(Notification, AChangeDueToTwoEventsOfAWaitWakesItWithTheFirstAndLeavesTheOtherSignalled) {
    ObjectHandle first;
    ASSERT_EQ(host().CreateEvent(first.out()), 0);
    ASSERT_EQ(host().RegNotifyChangeKeyValue(watched_.get(), true, kNotifyChangeLastSet, first.get(), true), 0);
    ASSERT_EQ(Arm(), 0);
    WaitingThread waiter(first.get(), event_.get());
    // One write is due to both registrations, as they watch the same key.
    ASSERT_EQ(SetDword(writer_.get(), "V", 1), 0);
    EXPECT_EQ(waiter.Result(), kWaitObject0);
    EXPECT_FALSE(Signalled(first.get(), 0));
    // No time is allowed here: the second event must be set already when the wait returns, not at
    // some later delivery.
    EXPECT_TRUE(Signalled(event_.get(), 0));
}

// Every registration taken by a wait leaves the notifier thread nothing to
// look at; one made later is its again.
TEST_F(Notification, ARegistrationMadeWhileTheOthersAreWaitedForIsServed) {
    RegKey other_watch;
    ObjectHandle other_event;
    ASSERT_NO_FATAL_FAILURE(ArmOther(&other_watch, &other_event));
    WaitingThread other_waiter(other_event.get());
    WaitingThread waiter(event_.get());
    ASSERT_EQ(Arm(), 0);
    ASSERT_EQ(SetDword(writer_.get(), "V", 1), 0);
    EXPECT_EQ(waiter.Result(), kWaitObject0);
    // other_waiter has been waiting all along, so its registration must have survived the wake-up
    // of the other thread.
    Write(RootCurrentUser(), "Software\\Zuro\\Notify\\Other", "V", 1);
    EXPECT_EQ(other_waiter.Result(), kWaitObject0);
}

TEST_F(Notification, AWaitOnAnEventArmedOnBothRootsWakesAtAChangeOfEither) {
    RegKey machine;
    ASSERT_EQ(Create(RootLocalMachine(), "Software\\Zuro\\Notify", &machine, kKeyAllAccess), 0);
    // The first round wakes the wait by a change under the user root, the second by one under the
    // machine root.
    for (const bool user : {true, false}) {
        SCOPED_TRACE(user ? "user" : "machine");
        ASSERT_EQ(Arm(), 0);
        ASSERT_EQ(host().RegNotifyChangeKeyValue(machine.get(), true, kNotifyChangeLastSet, event_.get(), true), 0);
        WaitingThread waiter(event_.get());
        ASSERT_EQ(SetDword(user ? writer_.get() : machine.get(), "V", 1), 0);
        EXPECT_EQ(waiter.Result(), kWaitObject0);
        // The other registration is still armed.
        ASSERT_EQ(SetDword(user ? machine.get() : writer_.get(), "V", 2), 0);
        // This spends the second registration, so the next round starts with nothing armed.
        EXPECT_TRUE(Signalled(event_.get(), kLong));
    }
}

TEST_F(Notification, SynchronousWaitReturnsAtTheChange) {
    static std::atomic<bool> returned{false};
    returned = false;
    struct Args {
        HKey key;
    } args{watched_.get()};
    ObjectHandle thread;
    ASSERT_EQ(host().CreateThread(
                  [](void* p) -> uint32_t {
                      auto* a = static_cast<Args*>(p);
                      // With no event and the asynchronous flag false, the call itself blocks
                      // until the change comes.
                      int32_t rc = host().RegNotifyChangeKeyValue(a->key, true, kNotifyChangeLastSet, nullptr, false);
                      returned = true;
                      return static_cast<uint32_t>(rc);
                  },
                  &args, thread.out()),
              0);
    // Write until the waiter has armed and seen one of the writes.
    for (uint32_t i = 0; !returned && i < 1000; ++i) {
        ASSERT_EQ(SetDword(writer_.get(), "V", i), 0);
        // Waiting on the thread instead of sleeping ends the pause as soon as it returns. With
        // 1000 rounds of 20 ms the loop gives up after about 20 seconds.
        host().WaitForSingleObject(thread.get(), 20);
    }
    EXPECT_EQ(host().WaitForSingleObject(thread.get(), kLong), kWaitObject0);
    EXPECT_TRUE(returned);
}

TEST_F(Notification, UnknownFilterBitsAreRefused) {
    EXPECT_EQ(host().RegNotifyChangeKeyValue(watched_.get(), true, 0x100, event_.get(), true), kErrorInvalidParameter);
    // An asynchronous registration without an event would have nothing to signal. It must fail,
    // but the exact code is left open.
    EXPECT_NE(host().RegNotifyChangeKeyValue(watched_.get(), true, kNotifyChangeLastSet, nullptr, true), 0);
}

}  // namespace
}  // namespace zc::test
