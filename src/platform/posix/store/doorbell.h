// SPDX-License-Identifier: MIT
// A root's doorbell: a tiny file beside the database. Its first eight bytes
// hold a count that moves with every change, atomically through a shared
// mapping; a read of the count is one load, so a process can tell at no
// cost whether anything changed since it last looked. The count is only
// ever compared for equality: a doorbell that lies can make a reader look
// again, never misread a key. Each ring also writes the file, which wakes
// every process that watches it with inotify.
//
// A writer announces its change before its commit, under the database's
// write lock, and counts it after: the count is odd from the one to the
// other, and an odd count reads as nothing known. So a writer killed
// between its commit and its count leaves readers going to the database,
// not trusting what they knew before the commit, until the next writer
// counts. The count never goes back, and it turns even only through the
// count of the last writer to announce, which is past its commit then.
//
// Only a file the store may trust is opened (store_trust.h): a FIFO, a
// link or another user's file in its place makes the whole store refused,
// since through it notification would stall or quietly stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/posix/files/store_trust.h"

namespace zc::posix {

class Doorbell {
public:
    Doorbell() = default;
    ~Doorbell() { Close(); }
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Opens path (for ringing too when writable) unless open. A missing
    // doorbell is no error (reads then report nothing known); one that is
    // there but not to be trusted stays closed, and the verdict says why.
    StoreVerdict Open(const std::string& path, bool writable, StoreOwners owners = StoreOwners::kCallerOrRoot);
    bool is_open() const { return fd_ >= 0; }
    // Once true, stays so until Close(): the descriptor is kept.
    bool can_ring() const { return writable_; }
    void Close();

    // A change is about to be committed; the caller holds the database's
    // write lock, so no other writer commits before this one has.
    void Announce();
    // After the commit (or its failure) that Announce() preceded: the
    // count turns even unless another writer has announced since. True
    // when this change alone moved the count, from *before (as the
    // announce found it) to *after. Nothing announced: false.
    bool Count(uint64_t* before, uint64_t* after);
    // Wakes the watchers, after the count and outside the writer's lock:
    // the watchers it wakes in this process then find the lock free.
    void Wake();
    // The count; false when nothing can be read or a change is under way
    // (odd). Any thread, at any time: the mapping, once made, stays until
    // the doorbell is destroyed.
    bool Read(uint64_t* count) const;

private:
    int fd_ = -1;
    bool writable_ = false;
    std::atomic<std::atomic<uint64_t>*> count_{nullptr};  // in the shared mapping
    size_t mapped_ = 0;
    // This process's announce, until its count; the store's lock guards it.
    bool announced_ = false;
    uint64_t announced_from_ = 0;
    uint64_t announced_as_ = 0;
};

}  // namespace zc::posix
