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
// The ring goes out with the announce, before the commit, so that waking
// the watchers (the slow part on a virtual machine) overlaps the commit.
// A watcher woken waits for the count to turn even before it reads
// (Settled): it spins a little, and otherwise looks again later. From its
// announce to its count the writer holds a lock on the doorbell's file (an
// open file description lock, which the kernel drops when the writer
// dies), so a watcher can tell a writer still at work from one that is
// gone: a gone writer's commit is over or never happens, and the database
// then reads as it stays. A writer that cannot take the lock rings again
// after its count, as a ring after the commit needs no waiting.
//
// Only a file the store may trust is opened (store_trust.h): a FIFO, a
// link or another user's file in its place makes the whole store refused,
// since through it notification would stall or quietly stop.
#pragma once

#include <atomic>
#include <chrono>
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
    // Once true, stays so until Close().
    bool can_ring() const { return writable_; }
    void Close();
    // In a child after fork, before its first write: a descriptor of its
    // own for the writer's lock.
    void AfterFork();

    // A change is about to be committed; the caller holds the database's
    // write lock, so no other writer commits before this one has. Rings.
    void Announce();
    // After the commit (or its failure) that Announce() preceded: the
    // count turns even unless another writer has announced since. True
    // when this change alone moved the count, from *before (as the
    // announce found it) to *after. Nothing announced: false.
    bool Count(uint64_t* before, uint64_t* after);
    // Wakes the watchers with nothing announced.
    void Wake();
    // For a watcher woken: true once the count reads even, or when the
    // writer that made it odd is gone (false when it is still at work, or
    // more patience may see it done). Spins for up to patience first.
    bool Settled(std::chrono::microseconds patience) const;
    // The count; false when nothing can be read or a change is under way
    // (odd). Any thread, at any time: the mapping, once made, stays until
    // the doorbell is destroyed.
    bool Read(uint64_t* count) const;

private:
    std::atomic<int> fd_{-1};  // replaced after fork (AfterFork) while watchers may test its lock
    bool writable_ = false;
    std::atomic<std::atomic<uint64_t>*> count_{nullptr};  // in the shared mapping
    size_t mapped_ = 0;
    // This process's announce, until its count; the store's lock guards it.
    bool announced_ = false;
    uint64_t announced_from_ = 0;
    uint64_t announced_as_ = 0;
    bool locked_ = false;         // the announce holds the writer's lock
    bool wake_at_count_ = false;  // no count to mark: the ring waits for the count
    std::string path_;
    StoreOwners owners_ = StoreOwners::kCallerOrRoot;
    uint64_t fork_generation_ = 0;
};

}  // namespace zc::posix
