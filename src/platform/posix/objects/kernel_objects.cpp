// SPDX-License-Identifier: MIT
#include "platform/posix/objects/kernel_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/posix/process/fork_generation.h"
#include "platform/posix/process/native_error.h"

namespace zc::posix {

namespace {

using Clock = std::chrono::steady_clock;


// Remaining milliseconds until deadline, never negative.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which makes poll look once without blocking. The upper clamp
    // keeps the cast from turning negative, which poll would take as no limit: 3,000,000,000 ms
    // left becomes 2,147,483,647.
    return left < 0 ? 0 : static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left);
}

Clock::time_point DeadlineAfter(uint32_t timeout_ms) { return Clock::now() + std::chrono::milliseconds(timeout_ms); }


}  // namespace

// Nothing is read from fd, so it stays readable for the next caller; ThreadObject relies on this
// for its done_fd.
bool WaitReadable(int fd, uint32_t timeout_ms) {
    Clock::time_point deadline = DeadlineAfter(timeout_ms == kInfinite ? 0 : timeout_ms);
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // Worked out anew on each pass, so an interrupted poll goes on with what is left: 100 ms
        // broken off after 30 polls for 70 more.
        int wait = timeout_ms == kInfinite ? -1 : RemainingMs(deadline);
        int n = poll(&p, 1, wait);
        if (n > 0) return (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

namespace {

// The signaller's part of one wait: its descriptor, polled after the
// objects', and the events it may signal.
class SignalledWait {
public:
    // The events are kept as plain pointers, so the caller's objects must outlive this wait.
    SignalledWait(WaitSignaller* signaller, const std::vector<std::shared_ptr<HostObject>>& objects)
        : signaller_(signaller) {
        if (!signaller_) return;
        for (const auto& object : objects) {
            if (object->kind() == HostObject::Kind::kEvent) events_.push_back(static_cast<EventObject*>(object.get()));
        }
        if (!events_.empty()) fd_ = signaller_->BeginWait(events_);
    }
    ~SignalledWait() {
        // Tests for events, not for a descriptor: a BeginWait that returned -1 is still counted as
        // under way by the Notifier and must be ended too.
        if (!events_.empty()) signaller_->EndWait(fd_);
    }
    SignalledWait(const SignalledWait&) = delete;
    SignalledWait& operator=(const SignalledWait&) = delete;

    int fd() const { return fd_; }
    void Due(std::vector<EventObject*>* due) { signaller_->Due(fd_, events_, due); }
    int RecheckMs() const { return fd_ >= 0 ? signaller_->RecheckMs(fd_) : -1; }

private:
    WaitSignaller* signaller_;
    std::vector<EventObject*> events_;
    int fd_ = -1;
};

}  // namespace

// Polls one descriptor per object, at the object's own index, and the signaller's after them at
// index count. Returns kWaitObject0 plus the index of the object taken.
uint32_t WaitForAny(const std::vector<std::shared_ptr<HostObject>>& objects, uint32_t timeout_ms,
                    WaitSignaller* signaller) {
    std::vector<pollfd> fds;
    for (const auto& object : objects) {
        // Refused before the signaller's wait begins, so there is nothing to undo.
        if (object->kind() == HostObject::Kind::kMutex) return kWaitFailed;
        int fd = object->kind() == HostObject::Kind::kEvent ? static_cast<EventObject&>(*object).fd()
                                                             : static_cast<ThreadObject&>(*object).done_fd();
        fds.push_back(pollfd{fd, POLLIN, 0});
    }
    // Taken before the signaller's wait begins, so the time its first look costs counts against
    // the timeout.
    const Clock::time_point deadline = DeadlineAfter(timeout_ms == kInfinite ? 0 : timeout_ms);
    SignalledWait signalled(signaller, objects);
    if (signalled.fd() >= 0) fds.push_back(pollfd{signalled.fd(), POLLIN, 0});
    const size_t count = objects.size();
    std::vector<EventObject*> due;
    while (true) {
        int wait = timeout_ms == kInfinite ? -1 : RemainingMs(deadline);
        const int recheck = signalled.RecheckMs();
        // With 500 ms left and a recheck of 4, poll gets 4 and its running out means another look.
        // With 3 ms left it gets 3, and running out is the caller's timeout.
        const bool rechecking = recheck >= 0 && (wait < 0 || recheck < wait);
        if (rechecking) wait = recheck;
        for (pollfd& p : fds) p.revents = 0;
        int n = poll(fds.data(), fds.size(), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        if (n == 0 && !rechecking) return kWaitTimeout;
        // An event found due is this wait's own signal: it is taken without
        // passing through its descriptor.
        due.clear();
        // Here n is 0 only when a recheck delay ran out: no doorbell rang, but a change seen under
        // way earlier has to be looked at again.
        if (fds.size() > count && ((fds[count].revents & POLLIN) || n == 0)) signalled.Due(&due);
        // The first signalled object in the order given wins; only it is consumed.
        size_t taken = count;  // none yet
        // Stops at the first object taken, so later ones keep their signals for other waits.
        for (size_t i = 0; i < count && taken == count; ++i) {
            const bool ready = fds[i].revents & POLLIN;
            if (std::find(due.begin(), due.end(), objects[i].get()) != due.end()) {
                // A signal set before is the same signal: an event holds one.
                if (ready) static_cast<EventObject&>(*objects[i]).TryConsume();
                taken = i;
            } else if (ready && (objects[i]->kind() == HostObject::Kind::kThread ||
                                 static_cast<EventObject&>(*objects[i]).TryConsume())) {
                // A finished thread stays signalled and has nothing to consume. An event counts
                // only if the read got its signal, as another waiter may have been quicker since
                // poll returned.
                taken = i;
            }
        }
        // The Notifier has already spent the registrations behind these events, so a signal not
        // returned now must be stored or the change is lost. If events 0 and 1 are both due, 0 is
        // returned and 1 is set for a later wait.
        for (EventObject* event : due) {
            if (taken == count || event != objects[taken].get()) event->Set();
        }
        if (taken < count) return kWaitObject0 + static_cast<uint32_t>(taken);
        // Every signal seen was taken by another waiter: wait again.
    }
}

// ---- Events -----------------------------------------------------------------

int32_t EventObject::Create(std::shared_ptr<EventObject>* out) {
    // Non-blocking, so that TryConsume on an unsignalled event fails at once instead of hanging.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return ErrorFromErrno(errno);
    *out = std::make_shared<EventObject>(fd);
    return kErrorSuccess;
}

EventObject::~EventObject() { close(fd_); }

// Adds one to the eventfd's counter. Two calls before a wait leave 2, which a single read clears,
// so they release one waiter.
void EventObject::Set() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(fd_, &one, sizeof one);
}

bool EventObject::TryConsume() {
    uint64_t count = 0;
    return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

// ---- Named mutex ------------------------------------------------------------

MutexState::~MutexState() {
    if (fd_ >= 0) close(fd_);
}

// Called with mutex_ held. The child owns nothing afterwards, even if the forking thread held the
// mutex, and its next Wait opens the file again because fd_ is -1.
void MutexState::ResetAfterFork() {
    // The child's descriptor shares the parent's open file, and with it the
    // parent's lock: take a file of its own. Closing the inherited copy
    // does not release the parent's lock.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    held_ = taking_ = false;
    owner_ = {};
    recursion_ = 0;
    fork_generation_ = ForkGeneration();
}

int32_t MutexState::OpenFile(StoreVerdict* verdict) {
    fork_generation_ = ForkGeneration();
    if (path_.empty() || fd_ >= 0) return kErrorSuccess;
    StoreVerdict found;
    int fd = OpenStoreFile(path_, O_RDWR | O_CREAT, 0600, StoreOwners::kCallerOrRoot, &found);
    if (verdict) *verdict = found;
    // Made if missing: a path that leads nowhere lacks its directory.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : ErrorFromErrno(errno);
    fd_ = fd;
    return kErrorSuccess;
}

// Takes the mutex in two stages: held_ and taking_ settle it among the threads of this process,
// then flock among processes. The flock alone could not tell threads apart, since they share fd_.
uint32_t MutexState::Wait(uint32_t timeout_ms) {
    const bool infinite = timeout_ms == kInfinite;
    const Clock::time_point deadline = DeadlineAfter(infinite ? 0 : timeout_ms);
    const std::thread::id self = std::this_thread::get_id();

    std::unique_lock lock(mutex_);
    if (fork_generation_ != ForkGeneration()) ResetAfterFork();
    if (held_ && owner_ == self) {
        ++recursion_;
        return kWaitObject0;
    }
    // taking_ marks a thread that is in flock without mutex_, so only one thread at a time tries
    // for the file. The state is tested again after a timeout, so a mutex freed right at the
    // deadline is still taken.
    while (held_ || taking_) {
        if (infinite) {
            released_.wait(lock);
        } else if (released_.wait_until(lock, deadline) == std::cv_status::timeout && (held_ || taking_)) {
            return kWaitTimeout;
        }
    }
    if (!path_.empty()) {
        if (fd_ < 0 && OpenFile() != kErrorSuccess) return kWaitFailed;
        int fd = fd_;
        taking_ = true;
        // Let go while flock may block, so that other threads can enter Wait and run out their own
        // timeouts.
        lock.unlock();
        bool taken = false;
        int error = 0;
        if (infinite) {
            int rc;
            while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
            taken = rc == 0;
            error = errno;
        } else {
            // flock has no timeout: poll it every 0.2 ms until the deadline.
            while (!(taken = flock(fd, LOCK_EX | LOCK_NB) == 0)) {
                error = errno;
                if (error != EWOULDBLOCK && error != EINTR) break;
                // Tested after the attempt, so a timeout of 0 still tries the lock once.
                if (RemainingMs(deadline) == 0) break;
                timespec pause{0, 200000};
                nanosleep(&pause, nullptr);
            }
        }
        lock.lock();
        taking_ = false;
        if (!taken) {
            // This thread gives up its turn at the file, so another one waiting here may try.
            released_.notify_one();
            return error == EWOULDBLOCK || error == EINTR ? kWaitTimeout : kWaitFailed;
        }
    }
    held_ = true;
    owner_ = self;
    recursion_ = 1;
    return kWaitObject0;
}

int32_t MutexState::Release() {
    std::lock_guard lock(mutex_);
    // Must come before the unlock below: LOCK_UN on the inherited descriptor would release the
    // parent's lock. After the reset a child gets kErrorNotOwner instead.
    if (fork_generation_ != ForkGeneration()) ResetAfterFork();
    if (!held_ || owner_ != std::this_thread::get_id()) return kErrorNotOwner;
    // Each Wait by the owner needs its own Release: after three Waits, only the third gives up the
    // file lock.
    if (--recursion_ > 0) return kErrorSuccess;
    if (fd_ >= 0) flock(fd_, LOCK_UN);
    held_ = false;
    owner_ = {};
    released_.notify_one();
    return kErrorSuccess;
}

// ---- Threads ----------------------------------------------------------------

struct ThreadObject::Shared {
    // Held by both the ThreadObject and the running thread, so the descriptor stays open until the
    // later of the two is finished with it.
    int done_fd = -1;
    ~Shared() {
        if (done_fd >= 0) close(done_fd);
    }
};

int32_t ThreadObject::Create(ThreadBody body, void* arg, std::shared_ptr<ThreadObject>* out) {
    auto thread = std::make_shared<ThreadObject>();
    thread->shared_ = std::make_shared<Shared>();
    thread->shared_->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (thread->shared_->done_fd < 0) return ErrorFromErrno(errno);
    thread->fork_generation_ = ForkGeneration();
    try {
        thread->thread_ = std::thread([shared = thread->shared_, body, arg] {
            body(arg);
            uint64_t one = 1;
            // Written once body has returned and never read back, so every later wait finds the
            // thread finished.
            [[maybe_unused]] ssize_t ignored = write(shared->done_fd, &one, sizeof one);
        });
    } catch (const std::system_error&) {
        return kErrorNotEnoughMemory;
    }
    *out = std::move(thread);
    return kErrorSuccess;
}

ThreadObject::~ThreadObject() { Close(); }

int ThreadObject::done_fd() const { return shared_->done_fd; }

uint32_t ThreadObject::Wait(uint32_t timeout_ms) {
    if (!WaitReadable(shared_->done_fd, timeout_ms)) return kWaitTimeout;
    // Locked only after the wait, so a long one does not hold up Close. Of several waiters the
    // first joins; the others find the thread no longer joinable and succeed as well.
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
    return kWaitObject0;
}

void ThreadObject::Close() {
    std::lock_guard lock(join_mutex_);
    if (!thread_.joinable()) return;
    if (fork_generation_ != ForkGeneration()) {
        // Only the object came through fork; it must be neither joined nor destroyed.
        AbandonAfterFork(new std::thread(std::move(thread_)));
    } else if (WaitReadable(shared_->done_fd, 0)) {  // never true on the thread itself
        thread_.join();
    } else {
        // Still running, or closing itself: a join would block until body ends, or on the calling
        // thread. The detached thread keeps its own hold on the descriptor it writes to.
        thread_.detach();
    }
}

}  // namespace zc::posix
