// SPDX-License-Identifier: MIT
// Kernel objects of the POSIX host: auto-reset events on eventfd, the named
// mutex (a process-local lock plus flock on a lock file), and threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "platform/posix/files/store_trust.h"
#include "platform/posix/process/fork_generation.h"

namespace zc::posix {

class HostObject {
public:
    enum class Kind { kMutex, kEvent, kThread };
    explicit HostObject(Kind kind) : kind_(kind) {}
    virtual ~HostObject() = default;
    HostObject(const HostObject&) = delete;
    HostObject& operator=(const HostObject&) = delete;
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Unnamed auto-reset event. The eventfd is pollable, so several events (and
// threads) can be waited on together; a wait consumes the signal.
class EventObject : public HostObject {
public:
    static int32_t Create(std::shared_ptr<EventObject>* out);
    explicit EventObject(int fd) : HostObject(Kind::kEvent), fd_(fd) {}
    ~EventObject() override;

    int fd() const { return fd_; }
    void Set();
    // Takes the signal if it is there (another waiter may have taken it).
    bool TryConsume();

private:
    int fd_;
};

// Signals events on the very thread that waits for them: change
// notification does, so that a change wakes its waiter at once, with no
// hand-over from another thread.
class WaitSignaller {
public:
    virtual ~WaitSignaller() = default;
    // For a wait on events: signals those already due and returns a
    // descriptor of this wait's own, readable when one may have become due;
    // -1 when none of them is armed. Each BeginWait is matched by one
    // EndWait with what it returned.
    virtual int BeginWait(const std::vector<EventObject*>& events) = 0;
    // fd became readable: takes what it holds and adds the events now due
    // to due, unsignalled: the waiter takes one and signals the others.
    virtual void Due(int fd, const std::vector<EventObject*>& events, std::vector<EventObject*>* due) = 0;
    virtual void EndWait(int fd) = 0;
};

// The state behind every handle of one named mutex in this process. Threads
// of this process exclude each other on the local lock; processes on the
// flock of the lock file, which the kernel drops when its holder dies: the
// next taker simply gets it (kWaitObject0; nobody examines an abandonment).
class MutexState {
public:
    // path empty: an unnamed mutex, private to the process.
    explicit MutexState(std::string path) : path_(std::move(path)) {}
    ~MutexState();
    MutexState(const MutexState&) = delete;
    MutexState& operator=(const MutexState&) = delete;

    // 0 or a Windows error; *verdict (optional) says what is wrong with a
    // lock file that is there but not to be trusted.
    int32_t OpenFile(StoreVerdict* verdict = nullptr);
    uint32_t Wait(uint32_t timeout_ms);
    int32_t Release();

private:
    void ResetAfterFork();

    std::string path_;
    std::mutex mutex_;
    ForkSafeMutex fork_safe_{mutex_, ForkSafe::kHandles};
    std::condition_variable released_;
    int fd_ = -1;
    uint64_t fork_generation_ = 0;
    bool held_ = false;       // by a thread of this process
    bool taking_ = false;     // a thread took the local lock and waits for the file lock
    std::thread::id owner_;
    uint32_t recursion_ = 0;
};

class MutexObject : public HostObject {
public:
    explicit MutexObject(std::shared_ptr<MutexState> state) : HostObject(Kind::kMutex), state_(std::move(state)) {}
    MutexState& state() { return *state_; }

private:
    std::shared_ptr<MutexState> state_;
};

// A thread running a host ThreadBody. Signalled (its done fd readable) once
// the body returned; WaitForSingleObject then joins it.
class ThreadObject : public HostObject {
public:
    static int32_t Create(ThreadBody body, void* arg, std::shared_ptr<ThreadObject>* out);
    ThreadObject() : HostObject(Kind::kThread) {}
    ~ThreadObject() override;

    int done_fd() const;
    uint32_t Wait(uint32_t timeout_ms);
    // Joins when it has ended; otherwise lets it run on, as closing a
    // thread handle does.
    void Close();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::mutex join_mutex_;
    std::thread thread_;
    uint64_t fork_generation_ = 0;
};

// Waits for any of objects (events and threads; at most 64), for at most
// timeout_ms: kWaitObject0 + the index of the first signalled in the order
// given (an event's signal is taken, only that one), kWaitTimeout, or
// kWaitFailed (a mutex among them: it cannot be waited on with others).
// With a signaller, the events it may signal are signalled by the waiting
// thread itself.
uint32_t WaitForAny(const std::vector<std::shared_ptr<HostObject>>& objects, uint32_t timeout_ms,
                    WaitSignaller* signaller = nullptr);

// poll() on fd for at most timeout_ms (kInfinite: no limit); true when
// readable. Retries on EINTR with the remaining time.
bool WaitReadable(int fd, uint32_t timeout_ms);

}  // namespace zc::posix
