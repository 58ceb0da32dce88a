// SPDX-License-Identifier: MIT
#include "platform/posix/store/write_group.h"

#include <algorithm>

#include "platform/posix/process/fork_generation.h"

namespace zc::posix {

bool WriteGroup::Mine() const {
    return depth_ > 0 && owner_ == std::this_thread::get_id() && fork_generation_ == ForkGeneration();
}

bool WriteGroup::Active() const { return depth_ > 0 && fork_generation_ == ForkGeneration(); }

void WriteGroup::AwaitTurn(std::unique_lock<std::mutex>& lock) {
    // A group begun before a fork belongs to the parent: its thread and its
    // transaction are not in this process.
    if (depth_ > 0 && fork_generation_ != ForkGeneration()) Reset();
    ended_.wait(lock, [this] { return depth_ == 0 || owner_ == std::this_thread::get_id(); });
}

void WriteGroup::Enter(std::unique_lock<std::mutex>& lock) {
    if (Mine()) {
        ++depth_;
        return;
    }
    AwaitTurn(lock);
    owner_ = std::this_thread::get_id();
    depth_ = 1;
    fork_generation_ = ForkGeneration();
}

bool WriteGroup::Leave() { return Mine() && --depth_ == 0; }

void WriteGroup::Close() {
    Reset();
    ended_.notify_all();
}

void WriteGroup::Reset() {
    owner_ = {};
    depth_ = 0;
    Lost();
}

void WriteGroup::CallSucceeded() {
    for (const TreeStamp& stamp : call_owed_) {
        Owed& owed = owed_[stamp.key];
        int64_t& field = stamp.kind == ChangeKind::kValue ? owed.v : owed.n;
        field = std::max(field, stamp.seq);
        if (stamp.self) {
            owed.vself = std::max(owed.vself, stamp.seq);
            owed.last_write = stamp.now;  // the last call's
        }
    }
    call_owed_.clear();
}

void WriteGroup::AddOwed(int64_t key, Stamps* stamps) const {
    auto owed = owed_.find(key);
    if (owed == owed_.end()) return;
    stamps->vself = std::max(stamps->vself, owed->second.vself);
    stamps->vtree = std::max(stamps->vtree, owed->second.v);
    stamps->ntree = std::max(stamps->ntree, owed->second.n);
}

Counters WriteGroup::NextCounters() const {
    Counters next;
    next.before_seq = root_seq_;
    next.before_structure = root_structure_;
    if (auto owed = owed_.find(kRootId); owed != owed_.end()) {
        next.before_seq = std::max({next.before_seq, owed->second.v, owed->second.n});
        next.before_structure = std::max(next.before_structure, owed->second.n);
    }
    next.seq = next.before_seq + 1;
    return next;
}

void WriteGroup::Lost() {
    open_ = false;
    root_known_ = false;
    created_ = {};
    owed_.clear();
    call_owed_.clear();
}

}  // namespace zc::posix
