// SPDX-License-Identifier: MIT
// A root's doorbell: a tiny file beside the database. Its first eight bytes
// count the changes announced, bumped atomically through a shared mapping
// by every committing writer before its call returns; a read of the count
// is one load, so a process can tell at no cost whether anything changed
// since it last looked. The count is only ever compared for equality: a
// doorbell that lies can make a reader look again, never misread a key.
// Each ring also writes the file, which wakes every process that watches
// it with inotify.
//
// Only a file we may trust is mapped: a regular file of this user (or of
// root), writable by its owner alone. Otherwise the doorbell still wakes
// watchers but reads report nothing known, so readers go to the database.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zc::posix {

class Doorbell {
public:
    Doorbell() = default;
    ~Doorbell() { Close(); }
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Opens path (for ringing too when writable); a missing doorbell is no
    // error: reads then report nothing known.
    void Open(const std::string& path, bool writable);
    bool is_open() const { return fd_ >= 0; }
    // Once true, stays so until Close(): the descriptor is kept.
    bool can_ring() const { return writable_; }
    void Close();

    // Counts one change and wakes the watchers. Returns the count before
    // this ring, or nothing known (false) when the count is not mapped.
    bool Ring(uint64_t* before = nullptr) {
        const bool known = Count(before);
        Wake();
        return known;
    }
    // The two halves of a ring, for a writer that counts under its lock
    // and wakes after releasing it: the watchers it wakes in this process
    // then find the lock free.
    bool Count(uint64_t* before);
    void Wake();
    // The count of changes announced; false when nothing can be read. Any
    // thread, at any time: the mapping, once made, stays until the
    // doorbell is destroyed.
    bool Read(uint64_t* count) const;

private:
    int fd_ = -1;
    bool writable_ = false;
    std::atomic<std::atomic<uint64_t>*> count_{nullptr};  // in the shared mapping
    size_t mapped_ = 0;
};

}  // namespace zc::posix
