// SPDX-License-Identifier: MIT
#include "platform/posix/store/doorbell.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zc::posix {

namespace {

// The count's place; a ring writes the byte after it, so that the write
// that wakes the watchers never touches the count.
constexpr off_t kWakeOffset = sizeof(uint64_t);
constexpr off_t kMinimumSize = kWakeOffset + 1;

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the count is shared between processes");

}  // namespace

StoreVerdict Doorbell::Open(const std::string& path, bool writable, StoreOwners owners) {
    StoreVerdict verdict;
    if (fd_ >= 0) return verdict;
    fd_ = OpenStoreFile(path, writable ? O_RDWR : O_RDONLY, 0, owners, &verdict);
    if (fd_ < 0) return verdict;
    writable_ = writable;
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
}

void Doorbell::Announce() {
    std::atomic<uint64_t>* count = writable_ ? count_.load(std::memory_order_acquire) : nullptr;
    if (!count) return;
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
}

bool Doorbell::Count(uint64_t* before, uint64_t* after) {
    if (!announced_) return false;
    announced_ = false;
    std::atomic<uint64_t>* count = count_.load(std::memory_order_acquire);
    uint64_t expected = announced_as_;
    // Another writer announced since: its count ends the change for both.
    if (!count->compare_exchange_strong(expected, announced_as_ + 1, std::memory_order_acq_rel)) return false;
    *before = announced_from_;
    *after = announced_as_ + 1;
    return (announced_from_ & 1) == 0;
}

void Doorbell::Wake() {
    if (!writable_) return;
    const char wake = 1;
    [[maybe_unused]] ssize_t ignored = pwrite(fd_, &wake, 1, kWakeOffset);
}

bool Doorbell::Read(uint64_t* count) const {
    const std::atomic<uint64_t>* shared = count_.load(std::memory_order_acquire);
    if (!shared) return false;
    *count = shared->load(std::memory_order_acquire);
    return (*count & 1) == 0;
}

}  // namespace zc::posix
