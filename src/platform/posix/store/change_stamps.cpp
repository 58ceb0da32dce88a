// SPDX-License-Identifier: MIT
#include "platform/posix/store/change_stamps.h"

#include "host/host.h"

namespace zc::posix {

namespace {
constexpr size_t kMaxChains = 4096;
}

int32_t ChangeStamps::Next(Counters* out) {
    Query q(c_[Sql::kRootCounters]);
    int rc = q.Step();
    if (rc != SQLITE_ROW) return c_.Failed(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
    out->before_seq = q.Int(0);
    out->before_structure = q.Int(1);
    out->seq = out->before_seq + 1;
    return kErrorSuccess;
}

// Every write is a series of single-row statements: SQLite keeps a
// statement journal for a statement that may change several rows inside a
// transaction, and allocating and freeing it on every write costs more than
// the write itself.
int32_t ChangeStamps::Stamp(int64_t id, int64_t seq, ChangeKind kind, int64_t now, std::vector<TreeStamp>* owed) {
    const bool value = kind == ChangeKind::kValue;
    // The chain is read before anything is written: a stamp of a key that
    // exists fails only with the transaction.
    const std::vector<int64_t>* chain = nullptr;
    int32_t rc = Ancestors(id, &chain);
    if (rc != kErrorSuccess) return rc;
    if (owed && value) {
        // The group's calls mostly write several values of one key: its row
        // is written once, at the commit.
        owed->push_back(TreeStamp{id, kind, seq, true, now});
    } else {
        Query q(c_[value ? Sql::kStampValueSelf : Sql::kStampNameSelf]);
        q.Bind(1, id).Bind(2, seq);
        if (value) q.Bind(3, now);
        int step = q.Run();
        if (step != SQLITE_DONE) return c_.Failed(step);
        if (sqlite3_changes(c_.db().get()) == 0) return kErrorKeyDeleted;
        // The root's own row is written, and owed as well: a group numbers
        // its writes from the root's counters and what it owes the root.
        if (owed && id == kRootId) owed->push_back(TreeStamp{kRootId, kind, seq});
    }
    const Sql tree = value ? Sql::kStampValueTree : Sql::kStampNameTree;
    for (int64_t ancestor : *chain) {
        if (owed) {
            owed->push_back(TreeStamp{ancestor, kind, seq});
            continue;
        }
        int step = Query(c_[tree]).Bind(1, ancestor).Bind(2, seq).Run();
        if (step != SQLITE_DONE) return c_.Failed(step);
    }
    return kErrorSuccess;
}

int32_t ChangeStamps::Read(int64_t id, Stamps* out) {
    Query q(c_[Sql::kStamps]);
    int step = q.Bind(1, id).Step();
    if (step == SQLITE_DONE) return kErrorKeyDeleted;
    if (step != SQLITE_ROW) return c_.Failed(step);
    out->vself = q.Int(0);
    out->vtree = q.Int(1);
    out->nself = q.Int(2);
    out->ntree = q.Int(3);
    return kErrorSuccess;
}

int32_t ChangeStamps::Ancestors(int64_t id, const std::vector<int64_t>** out) {
    // A key never moves and its ancestors outlive it, so the chain of a key
    // id holds for as long as the key exists; ids are never reused.
    auto found = ancestors_.find(id);
    if (found != ancestors_.end()) {
        *out = &found->second;
        return kErrorSuccess;
    }
    if (ancestors_.size() >= kMaxChains) ancestors_.clear();
    std::vector<int64_t> chain;
    for (int64_t current = id;;) {
        Query q(c_[Sql::kParentOf]);
        int step = q.Bind(1, current).Step();
        if (step == SQLITE_DONE) return kErrorKeyDeleted;
        if (step != SQLITE_ROW) return c_.Failed(step);
        current = q.Int(0);
        if (current == 0) break;
        chain.push_back(current);
    }
    *out = &ancestors_.emplace(id, std::move(chain)).first->second;
    return kErrorSuccess;
}

}  // namespace zc::posix
