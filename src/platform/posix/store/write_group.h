// SPDX-License-Identifier: MIT
// The write group of one store (Host::BeginWriteGroup): whose it is, how
// deep it is nested, whether its transaction has begun, the subtree stamps
// it owes until its commit and the root's counters it numbers writes from.
// Every member is used with the store's mutex held; the waits take that
// lock.
//
// A group belongs to the thread that began it, in the process that began
// it: after fork the parent's group is no group of the child's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/posix/store/change_stamps.h"

namespace zc::posix {

class WriteGroup {
public:
    // The stamps owed to one key: its subtree's, and its own value stamp
    // with the last-write time that goes with it (0: none owed).
    struct Owed {
        int64_t v = 0;
        int64_t n = 0;
        int64_t vself = 0;
        int64_t last_write = 0;
    };

    // The calling thread's group is open.
    bool Mine() const;
    // Some thread of this process has a group open.
    bool Active() const;
    // Waits while another thread's group is open.
    void AwaitTurn(std::unique_lock<std::mutex>& lock);

    // Begins the calling thread's group, or nests in it.
    void Enter(std::unique_lock<std::mutex>& lock);
    // True at the outermost end of the calling thread's group: the caller
    // commits, then calls Close(). False when nested, or not its group.
    bool Leave();
    // No group any more; wakes the threads waiting for their turn.
    void Close();

    // The group's transaction.
    bool transaction_open() const { return open_; }
    void TransactionBegun() {
        open_ = true;
        root_known_ = false;
    }
    void TransactionEnded() { open_ = false; }

    // The root's counters (as ChangeStamps::Next reads them) as the
    // transaction found them: the group owes the root its stamps as it
    // owes every ancestor, so its row stays as it was until the commit.
    bool root_known() const { return root_known_; }
    void RootRead(int64_t seq, int64_t structure) {
        root_known_ = true;
        root_seq_ = seq;
        root_structure_ = structure;
    }
    // The counters of the group's next write: the ones read, raised by
    // what the group's calls so far owe the root.
    Counters NextCounters() const;

    // The ids of the keys the group created, from first to last; none
    // while first is 0.
    struct Ids {
        int64_t first = 0;
        int64_t last = 0;
    };
    const Ids& created() const { return created_; }
    void Created(int64_t id) {
        if (created_.first == 0 || id < created_.first) created_.first = id;
        if (id > created_.last) created_.last = id;
    }

    // The running call's owed stamps: kept when it succeeds, dropped when
    // it fails.
    std::vector<TreeStamp>* call_owed() { return &call_owed_; }
    void CallBegun() { call_owed_.clear(); }
    void CallSucceeded();
    const std::unordered_map<int64_t, Owed>& owed() const { return owed_; }
    // Raises stamps read from the store by what is owed to key.
    void AddOwed(int64_t key, Stamps* stamps) const;
    void ClearOwed() { owed_.clear(); }

    // The transaction is gone with everything the group wrote; the group
    // itself stays open.
    void Lost();

private:
    void Reset();

    std::thread::id owner_;  // no thread: no group
    int depth_ = 0;
    uint64_t fork_generation_ = 0;
    bool open_ = false;
    bool root_known_ = false;
    int64_t root_seq_ = 0;
    int64_t root_structure_ = 0;
    Ids created_;
    std::unordered_map<int64_t, Owed> owed_;
    std::vector<TreeStamp> call_owed_;
    std::condition_variable ended_;
};

}  // namespace zc::posix
