// SPDX-License-Identifier: MIT
// Events, waits, threads, the named mutex within one process, and the
// library lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>

#include "host/host_test_util.h"

namespace zc::test {
namespace {

// Checks how the host's events, threads, mutexes and library lock behave when waited for, all
// inside one process. Where a second thread is needed, the test passes it a pointer to a small
// struct, lets it run, waits on its handle and only then reads what it stored. That wait also
// keeps a struct on the test's stack alive for as long as the thread uses it. A timeout of 0
// probes a state without blocking, 30 to 50 ms shows that something stays blocked, and kLong, ten
// seconds, bounds a wait that must succeed.
constexpr uint32_t kLong = 10000;

class KernelObjects : public StoreTest {};

TEST_F(KernelObjects, EventIsAutoResetAndStartsUnsignalled) {
    ObjectHandle event;
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    EXPECT_EQ(host().WaitForSingleObject(event.get(), 0), kWaitTimeout);
    ASSERT_EQ(host().SetEvent(event.get()), 0);
    ASSERT_EQ(host().SetEvent(event.get()), 0);  // not counted: one wait takes it
    EXPECT_EQ(host().WaitForSingleObject(event.get(), 0), kWaitObject0);
    EXPECT_EQ(host().WaitForSingleObject(event.get(), 0), kWaitTimeout);
    // The same with time to spare: nobody sets the event, so the 30 ms simply run out.
    EXPECT_EQ(host().WaitForSingleObject(event.get(), 30), kWaitTimeout);
}

TEST_F(KernelObjects, WaitForAnyReportsTheFirstSignalledInOrderAndTakesOnlyIt) {
    ObjectHandle change, stop;
    ASSERT_EQ(host().CreateEvent(change.out()), 0);
    ASSERT_EQ(host().CreateEvent(stop.out()), 0);
    HObject both[2] = {change.get(), stop.get()};

    EXPECT_EQ(host().WaitForMultipleObjects(2, both, 0), kWaitTimeout);
    // stop is set before change, yet the next wait must report change: the place in the array
    // decides, not the order of signalling.
    ASSERT_EQ(host().SetEvent(stop.get()), 0);
    ASSERT_EQ(host().SetEvent(change.get()), 0);
    EXPECT_EQ(host().WaitForMultipleObjects(2, both, kInfinite), kWaitObject0);      // change wins
    EXPECT_EQ(host().WaitForMultipleObjects(2, both, kInfinite), kWaitObject0 + 1);  // stop still there
    // Each of the two waits took one event, so nothing is left for a third.
    EXPECT_EQ(host().WaitForMultipleObjects(2, both, 0), kWaitTimeout);

    ASSERT_EQ(host().SetEvent(stop.get()), 0);
    EXPECT_EQ(host().WaitForMultipleObjects(2, both, kLong), kWaitObject0 + 1);
}

TEST_F(KernelObjects, WaitsOnBadHandlesFail) {
    ObjectHandle event;
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    // A non-null value that no host call handed out, so that more than a null check is needed to
    // refuse it.
    HObject bogus = reinterpret_cast<HObject>(uintptr_t{0x5550});
    HObject list[2] = {event.get(), bogus};
    EXPECT_EQ(host().WaitForSingleObject(bogus, 0), kWaitFailed);
    // One bad handle fails the whole wait, even though the event beside it is valid.
    EXPECT_EQ(host().WaitForMultipleObjects(2, list, 0), kWaitFailed);
    EXPECT_EQ(host().WaitForMultipleObjects(0, list, 0), kWaitFailed);
    EXPECT_EQ(host().SetEvent(bogus), kErrorInvalidHandle);
    EXPECT_EQ(host().CloseHandle(bogus), kErrorInvalidHandle);

    // A raw handle, because the test closes it itself and then uses the stale value; an
    // ObjectHandle would close it once more at the end of the scope.
    HObject closed = nullptr;
    ASSERT_EQ(host().CreateEvent(&closed), 0);
    ASSERT_EQ(host().CloseHandle(closed), 0);
    EXPECT_EQ(host().CloseHandle(closed), kErrorInvalidHandle);
    EXPECT_EQ(host().SetEvent(closed), kErrorInvalidHandle);
}

// The event is borrowed, so the test must keep it open until the thread has finished its wait. ran
// is atomic because one thread writes it while another may be polling it.
struct ThreadArgs {
    HObject go = nullptr;
    std::atomic<int> ran{0};
};

uint32_t WaitForGo(void* arg) {
    auto* args = static_cast<ThreadArgs*>(arg);
    // ran stays 0 if the wait times out or fails, which is how a test tells that case from
    // success; the thread returns 0 either way.
    if (host().WaitForSingleObject(args->go, kLong) == kWaitObject0) args->ran = 1;
    return 0;
}

TEST_F(KernelObjects, ThreadRunsAndItsWaitJoinsIt) {
    ObjectHandle go;
    ASSERT_EQ(host().CreateEvent(go.out()), 0);
    ThreadArgs args;
    args.go = go.get();
    HObject thread = nullptr;
    ASSERT_EQ(host().CreateThread(WaitForGo, &args, &thread), 0);
    // The thread cannot have ended yet: go is still unset and the thread waits up to ten seconds
    // for it.
    EXPECT_EQ(host().WaitForSingleObject(thread, 0), kWaitTimeout);

    ASSERT_EQ(host().SetEvent(go.get()), 0);
    EXPECT_EQ(host().WaitForSingleObject(thread, kInfinite), kWaitObject0);
    EXPECT_EQ(args.ran, 1);
    EXPECT_EQ(host().WaitForSingleObject(thread, 0), kWaitObject0);  // stays signalled
    EXPECT_EQ(host().CloseHandle(thread), 0);
}

TEST_F(KernelObjects, EndedThreadIsSignalledAmongOthers) {
    ObjectHandle go, never;
    ASSERT_EQ(host().CreateEvent(go.out()), 0);
    ASSERT_EQ(host().CreateEvent(never.out()), 0);
    ThreadArgs args;
    args.go = go.get();
    ObjectHandle thread;
    ASSERT_EQ(host().CreateThread(WaitForGo, &args, thread.out()), 0);
    ASSERT_EQ(host().SetEvent(go.get()), 0);
    // never stands first and is not set by anyone, so the result kWaitObject0 + 1 can only come
    // from the thread.
    HObject list[2] = {never.get(), thread.get()};
    EXPECT_EQ(host().WaitForMultipleObjects(2, list, kLong), kWaitObject0 + 1);
    // The wait above did not use up the signal: an ended thread stays signalled, unlike an
    // auto-reset event.
    EXPECT_EQ(host().WaitForSingleObject(thread.get(), kLong), kWaitObject0);
}

TEST_F(KernelObjects, ClosingARunningThreadsHandleLetsItRun) {
    ObjectHandle go;
    ASSERT_EQ(host().CreateEvent(go.out()), 0);
    // Static because the thread cannot be joined once its handle is closed, and it may still touch
    // args after a failed test has returned.
    static ThreadArgs args;
    args.go = go.get();
    // The static outlives one run of the test, so a repeated run in the same process must clear
    // it.
    args.ran = 0;
    HObject thread = nullptr;
    ASSERT_EQ(host().CreateThread(WaitForGo, &args, &thread), 0);
    ASSERT_EQ(host().CloseHandle(thread), 0);
    ASSERT_EQ(host().SetEvent(go.get()), 0);
    // With no handle left to wait on, the flag is polled: 2000 rounds of 5 ms give about ten
    // seconds, the same bound as kLong.
    for (int i = 0; i < 2000 && args.ran == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(args.ran, 1);
}

// ---- Named mutex within the process ---------------------------------------------

struct TryArgs {
    HObject mutex;
    uint32_t timeout;
    // The starting value equals none of the wait results, so a thread that never stored one is
    // noticed.
    std::atomic<uint32_t> result{0xDEAD};
};

// The mutex is given back if it was taken, so that the thread does not end as its owner and spoil
// the next check. An abandoned result counts as taken too.
uint32_t TryTake(void* arg) {
    auto* args = static_cast<TryArgs*>(arg);
    args->result = host().WaitForSingleObject(args->mutex, args->timeout);
    if (args->result == kWaitObject0 || args->result == kWaitAbandoned) host().ReleaseMutex(args->mutex);
    return 0;
}

// Tells whether the mutex is free to someone other than the caller. The attempt needs its own
// thread, because an owner that waits again simply succeeds. The wait has no limit, since args is
// on this stack and must outlive the thread; the attempt itself ends after timeout. 0xBAD,
// returned when no thread could be made, matches no wait result.
uint32_t TryFromThread(HObject mutex, uint32_t timeout) {
    TryArgs args;
    args.mutex = mutex;
    args.timeout = timeout;
    ObjectHandle thread;
    if (host().CreateThread(TryTake, &args, thread.out()) != 0) return 0xBAD;
    host().WaitForSingleObject(thread.get(), kInfinite);
    return args.result;
}

TEST_F(KernelObjects, HandlesOfOneNameAreOneMutex) {
    ObjectHandle first, second, other;
    ASSERT_EQ(host().CreateMutex("ZCRegMutex", first.out()), 0);
    ASSERT_EQ(host().CreateMutex("ZCRegMutex", second.out()), 0);  // opens the existing one
    ASSERT_EQ(host().CreateMutex("AnotherMutex", other.out()), 0);

    ASSERT_EQ(host().WaitForSingleObject(first.get(), kInfinite), kWaitObject0);
    // Taken through first and tried through second: the timeout shows that both handles lead to
    // one mutex.
    EXPECT_EQ(TryFromThread(second.get(), 0), kWaitTimeout);
    EXPECT_EQ(TryFromThread(second.get(), 50), kWaitTimeout);
    EXPECT_EQ(TryFromThread(other.get(), 0), kWaitObject0);  // names are independent
    ASSERT_EQ(host().ReleaseMutex(first.get()), 0);
    EXPECT_EQ(TryFromThread(second.get(), 0), kWaitObject0);
}

TEST_F(KernelObjects, WaiterGetsTheMutexWhenReleased) {
    ObjectHandle mutex;
    ASSERT_EQ(host().CreateMutex("ZCRegMutex", mutex.out()), 0);
    ASSERT_EQ(host().WaitForSingleObject(mutex.get(), kInfinite), kWaitObject0);
    TryArgs args;
    args.mutex = mutex.get();
    args.timeout = kInfinite;
    ObjectHandle thread;
    ASSERT_EQ(host().CreateThread(TryTake, &args, thread.out()), 0);
    EXPECT_EQ(host().WaitForSingleObject(thread.get(), 50), kWaitTimeout);  // still waiting
    ASSERT_EQ(host().ReleaseMutex(mutex.get()), 0);
    ASSERT_EQ(host().WaitForSingleObject(thread.get(), kLong), kWaitObject0);
    // The plain result, not the abandoned one, because the holder released the mutex before the
    // waiter got it.
    EXPECT_EQ(args.result, kWaitObject0);
}

TEST_F(KernelObjects, MutexIsOwnedByItsThread) {
    ObjectHandle mutex;
    ASSERT_EQ(host().CreateMutex("ZCRegMutex", mutex.out()), 0);
    EXPECT_EQ(host().ReleaseMutex(mutex.get()), kErrorNotOwner);  // not held
    // The owner may take it again and must release it as often.
    ASSERT_EQ(host().WaitForSingleObject(mutex.get(), kInfinite), kWaitObject0);
    ASSERT_EQ(host().WaitForSingleObject(mutex.get(), 0), kWaitObject0);
    // Two takes and one release leave the count at 1, so the other thread is still shut out; the
    // second release brings it to 0.
    ASSERT_EQ(host().ReleaseMutex(mutex.get()), 0);
    EXPECT_EQ(TryFromThread(mutex.get(), 0), kWaitTimeout);
    ASSERT_EQ(host().ReleaseMutex(mutex.get()), 0);
    EXPECT_EQ(TryFromThread(mutex.get(), 0), kWaitObject0);
    EXPECT_EQ(host().ReleaseMutex(mutex.get()), kErrorNotOwner);
}

TEST_F(KernelObjects, ReleaseByAnotherThreadIsRefused) {
    ObjectHandle mutex;
    ASSERT_EQ(host().CreateMutex("ZCRegMutex", mutex.out()), 0);
    ASSERT_EQ(host().WaitForSingleObject(mutex.get(), kInfinite), kWaitObject0);
    struct Args {
        HObject mutex;
        std::atomic<int32_t> rc{-1};
    } args{mutex.get()};
    ObjectHandle thread;
    ASSERT_EQ(host().CreateThread(
                  [](void* p) -> uint32_t {
                      auto* a = static_cast<Args*>(p);
                      a->rc = host().ReleaseMutex(a->mutex);
                      return 0;
                  },
                  &args, thread.out()),
              0);
    ASSERT_EQ(host().WaitForSingleObject(thread.get(), kLong), kWaitObject0);
    EXPECT_EQ(args.rc, kErrorNotOwner);
    // The refused release changed nothing: the owner still holds the mutex and can release it.
    EXPECT_EQ(host().ReleaseMutex(mutex.get()), 0);
}

TEST_F(KernelObjects, ManyThreadsTakeTurns) {
    ObjectHandle mutex;
    ASSERT_EQ(host().CreateMutex("ZCRegMutex", mutex.out()), 0);
    struct Shared {
        HObject mutex;
        int counter = 0;  // guarded by the mutex alone
        std::atomic<int> inside{0};
        std::atomic<bool> overlap{false};
    } shared{mutex.get()};
    auto body = [](void* p) -> uint32_t {
        auto* s = static_cast<Shared*>(p);
        for (int i = 0; i < 200; ++i) {
            if (host().WaitForSingleObject(s->mutex, kInfinite) != kWaitObject0) return 1;
            // fetch_add returns the count before the addition, so anything but 0 means that
            // another thread was inside at that moment.
            if (s->inside.fetch_add(1) != 0) s->overlap = true;
            ++s->counter;
            // This must come before the release. Afterwards, the next owner could still find
            // inside at 1 and report an overlap that never happened.
            s->inside.fetch_sub(1);
            host().ReleaseMutex(s->mutex);
        }
        return 0;
    };
    ObjectHandle threads[4];
    for (ObjectHandle& thread : threads) ASSERT_EQ(host().CreateThread(body, &shared, thread.out()), 0);
    for (ObjectHandle& thread : threads) ASSERT_EQ(host().WaitForSingleObject(thread.get(), kInfinite), kWaitObject0);
    // Four threads with 200 turns each make 800. The plain int would fall short if two increments
    // overlapped, or if a thread left early on a failed wait.
    EXPECT_EQ(shared.counter, 800);
    EXPECT_FALSE(shared.overlap);
}

// Without a name each call makes a mutex of its own: holding one does not block the other.
TEST_F(KernelObjects, UnnamedMutexIsPrivateButWorks) {
    ObjectHandle a, b;
    ASSERT_EQ(host().CreateMutex(nullptr, a.out()), 0);
    ASSERT_EQ(host().CreateMutex(nullptr, b.out()), 0);
    ASSERT_EQ(host().WaitForSingleObject(a.get(), 0), kWaitObject0);
    EXPECT_EQ(TryFromThread(a.get(), 0), kWaitTimeout);
    EXPECT_EQ(TryFromThread(b.get(), 0), kWaitObject0);  // another object
    EXPECT_EQ(host().ReleaseMutex(a.get()), 0);
}

// ---- Library lock -------------------------------------------------------------------

TEST_F(KernelObjects, LibraryLockExcludesOtherThreadsAndNests) {
    // Static because a lambda passed as a plain function pointer can capture nothing, and the
    // thread gets no argument.
    static std::atomic<int> entered{0};
    entered = 0;
    host().EnterLibraryLock();
    host().EnterLibraryLock();  // a critical section may be entered again by its owner
    ObjectHandle thread;
    ASSERT_EQ(host().CreateThread(
                  [](void*) -> uint32_t {
                      host().EnterLibraryLock();
                      entered = 1;
                      host().LeaveLibraryLock();
                      return 0;
                  },
                  nullptr, thread.out()),
              0);
    EXPECT_EQ(host().WaitForSingleObject(thread.get(), 50), kWaitTimeout);
    EXPECT_EQ(entered, 0);
    // The lock was entered twice, so this first leave brings the depth from 2 to 1 and the thread
    // must still be waiting.
    host().LeaveLibraryLock();
    EXPECT_EQ(host().WaitForSingleObject(thread.get(), 50), kWaitTimeout);
    EXPECT_EQ(entered, 0);
    host().LeaveLibraryLock();
    ASSERT_EQ(host().WaitForSingleObject(thread.get(), kLong), kWaitObject0);
    EXPECT_EQ(entered, 1);
}

}  // namespace
}  // namespace zc::test
