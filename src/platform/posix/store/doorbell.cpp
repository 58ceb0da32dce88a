// SPDX-License-Identifier: MIT
#include "platform/posix/store/doorbell.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/process/fork_generation.h"

namespace zc::posix {

namespace {

// The count's place; a ring writes the byte after it, so that the write
// that wakes the watchers never touches the count.
constexpr off_t kWakeOffset = sizeof(uint64_t);
constexpr off_t kMinimumSize = kWakeOffset + 1;
// The writer's lock, on a byte of its own (past the end is allowed).
constexpr off_t kLockOffset = 2 * sizeof(uint64_t);

struct flock LockOf(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockOffset;
    lock.l_len = 1;
    return lock;
}

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the count is shared between processes");

}  // namespace

StoreVerdict Doorbell::Open(const std::string& path, bool writable, StoreOwners owners) {
    StoreVerdict verdict;
    if (fd_ >= 0) return verdict;
    fd_ = OpenStoreFile(path, writable ? O_RDWR : O_RDONLY, 0, owners, &verdict);
    if (fd_ < 0) return verdict;
    writable_ = writable;
    path_ = path;
    owners_ = owners;
    fork_generation_ = ForkGeneration();
    struct stat st {};
    if (fstat(fd_, &st) != 0) return verdict;
    // A new doorbell, or one of an older layout, gets room for the count
    // and the wake byte. A reader never maps a file too short to hold
    // them: a page wholly past the end would fault.
    if (st.st_size < kMinimumSize) {
        if (!writable_ || ftruncate(fd_, kMinimumSize) != 0) return verdict;
    }
    const long page = sysconf(_SC_PAGESIZE);
    mapped_ = page > 0 ? static_cast<size_t>(page) : 4096;
    void* map = mmap(nullptr, mapped_, writable_ ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
        mapped_ = 0;
        return verdict;
    }
    count_.store(static_cast<std::atomic<uint64_t>*>(map), std::memory_order_release);
    return verdict;
}

void Doorbell::Close() {
    if (std::atomic<uint64_t>* count = count_.exchange(nullptr)) munmap(count, mapped_);
    mapped_ = 0;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    writable_ = false;
    locked_ = false;
}

void Doorbell::AfterFork() {
    if (fd_ < 0 || fork_generation_ == ForkGeneration()) return;
    fork_generation_ = ForkGeneration();
    // The descriptor's file description is the parent's, and so would be
    // a lock taken through it: a lock of its own, through one of its own.
    // The parent's lock stays, held by its own descriptor.
    StoreVerdict verdict;
    const int fd = OpenStoreFile(path_, writable_ ? O_RDWR : O_RDONLY, 0, owners_, &verdict);
    if (fd < 0) return;
    close(fd_);
    fd_ = fd;
}

void Doorbell::Announce() {
    std::atomic<uint64_t>* count = writable_ ? count_.load(std::memory_order_acquire) : nullptr;
    if (!count) {
        // Nothing to wait for: the ring follows the commit.
        wake_at_count_ = writable_;
        return;
    }
    // Locked before the count turns odd: a reader that finds it odd and
    // the file unlocked knows its writer gone (or counted).
    struct flock lock = LockOf(F_WRLCK);
    locked_ = fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    // Odd, and new also when a writer that died left it odd: readers that
    // saw the dead one's count must not take this one's for it.
    uint64_t was = count->load(std::memory_order_acquire);
    uint64_t next;
    do {
        next = was + (was & 1 ? 2 : 1);
    } while (!count->compare_exchange_weak(was, next, std::memory_order_acq_rel));
    announced_ = true;
    announced_from_ = was;
    announced_as_ = next;
    Wake();
}

bool Doorbell::Count(uint64_t* before, uint64_t* after) {
    if (wake_at_count_) {
        wake_at_count_ = false;
        Wake();
    }
    if (!announced_) return false;
    announced_ = false;
    std::atomic<uint64_t>* count = count_.load(std::memory_order_acquire);
    uint64_t expected = announced_as_;
    // Another writer announced since: its count ends the change for both.
    const bool counted = count->compare_exchange_strong(expected, announced_as_ + 1, std::memory_order_acq_rel);
    // Unlocked once even; unlocked throughout, the watchers are rung again.
    if (locked_) {
        struct flock lock = LockOf(F_UNLCK);
        fcntl(fd_, F_OFD_SETLK, &lock);
        locked_ = false;
    } else {
        Wake();
    }
    if (!counted) return false;
    *before = announced_from_;
    *after = announced_as_ + 1;
    return (announced_from_ & 1) == 0;
}

void Doorbell::Wake() {
    if (!writable_) return;
    const char wake = 1;
    [[maybe_unused]] ssize_t ignored = pwrite(fd_, &wake, 1, kWakeOffset);
}

bool Doorbell::Settled(std::chrono::microseconds patience) const {
    const std::atomic<uint64_t>* shared = count_.load(std::memory_order_acquire);
    if (!shared) return true;
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if ((shared->load(std::memory_order_acquire) & 1) == 0) return true;
        if (std::chrono::steady_clock::now() >= until) break;
        sched_yield();
    }
    // Odd still: at work while its writer's lock is held by another
    // description. This process's own writer is waited for on the store's
    // lock instead; a system without these locks has its writers ring
    // again after their count.
    struct flock lock = LockOf(F_RDLCK);
    if (fcntl(fd_, F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type == F_UNLCK;
}

bool Doorbell::Read(uint64_t* count) const {
    const std::atomic<uint64_t>* shared = count_.load(std::memory_order_acquire);
    if (!shared) return false;
    *count = shared->load(std::memory_order_acquire);
    return (*count & 1) == 0;
}

}  // namespace zc::posix
