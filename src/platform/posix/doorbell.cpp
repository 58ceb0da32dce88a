// SPDX-License-Identifier: MIT
#include "platform/posix/doorbell.h"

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

bool Trusted(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void Doorbell::Open(const std::string& path, bool writable) {
    if (fd_ >= 0) return;
    fd_ = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return;
    writable_ = writable;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !Trusted(st)) return;
    // A new doorbell, or one of an older layout, gets room for the count
    // and the wake byte. A reader never maps a file too short to hold
    // them: a page wholly past the end would fault.
    if (st.st_size < kMinimumSize) {
        if (!writable_ || ftruncate(fd_, kMinimumSize) != 0) return;
    }
    const long page = sysconf(_SC_PAGESIZE);
    mapped_ = page > 0 ? static_cast<size_t>(page) : 4096;
    void* map = mmap(nullptr, mapped_, writable_ ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
        mapped_ = 0;
        return;
    }
    count_.store(static_cast<std::atomic<uint64_t>*>(map), std::memory_order_release);
}

void Doorbell::Close() {
    if (std::atomic<uint64_t>* count = count_.exchange(nullptr)) munmap(count, mapped_);
    mapped_ = 0;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    writable_ = false;
}

bool Doorbell::Count(uint64_t* before) {
    if (!writable_) return false;
    std::atomic<uint64_t>* count = count_.load(std::memory_order_acquire);
    if (!count) return false;
    const uint64_t was = count->fetch_add(1, std::memory_order_acq_rel);
    if (before) *before = was;
    return true;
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
    return true;
}

}  // namespace zc::posix
