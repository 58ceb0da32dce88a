// SPDX-License-Identifier: MIT
// Change stamps. Each change bumps its root's sequence and stamps the
// changed key and its ancestors with the new number in the same
// transaction; change notification compares the stamps of the keys it
// watches. A value change stamps v, a subkey creation or deletion n, in the
// key itself (self) and in every key above it (tree).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/posix/store/store_connection.h"

namespace zc::posix {

// Stamps of a key: the sequence numbers of the last value change (vself)
// and subkey creation or deletion (nself) in the key itself, and in its
// whole subtree (vtree, ntree).
struct Stamps {
    int64_t vself = 0;
    int64_t vtree = 0;
    int64_t nself = 0;
    int64_t ntree = 0;
};

// The root's counters as a write found them, and the sequence number it
// stamps its changes with.
struct Counters {
    int64_t before_seq = 0;
    int64_t before_structure = 0;  // sequence number of the last subkey creation or deletion
    int64_t seq = 0;
};

enum class ChangeKind { kValue, kName };

// A stamp written later: a write group owes the subtree stamps of the
// ancestors until its commit, and the value stamp of a key itself (self,
// with the key's new last-write time), which its calls may raise many
// times over.
struct TreeStamp {
    int64_t key;
    ChangeKind kind;
    int64_t seq;
    bool self = false;
    int64_t now = 0;
};

class ChangeStamps {
public:
    explicit ChangeStamps(StoreConnection& connection) : c_(connection) {}

    // The root's counters as they stand, and the number a write made now
    // stamps with.
    int32_t Next(Counters* out);
    // Stamps key id and its ancestors with seq (now: the key's new
    // last-write time, for value changes). With owed, the ancestors, the
    // root among them, are recorded there rather than written (a stamp of
    // the root itself is written and recorded), and so is a value stamp of
    // the key itself: the caller has seen the key exist in the
    // transaction. Else kErrorKeyDeleted when the key is gone.
    int32_t Stamp(int64_t id, int64_t seq, ChangeKind kind, int64_t now, std::vector<TreeStamp>* owed);
    int32_t Read(int64_t id, Stamps* out);

    // The ancestors of id, parent first, when known.
    const std::vector<int64_t>* Chain(int64_t id) const {
        auto found = ancestors_.find(id);
        return found == ancestors_.end() ? nullptr : &found->second;
    }

    // The chain of a deleted key is dropped; Clear() forgets every chain
    // (nothing learnt inside a lost transaction holds).
    void Forget(int64_t id) { ancestors_.erase(id); }
    void Clear() { ancestors_.clear(); }

private:
    // parent, grandparent, ..., root of the key id.
    int32_t Ancestors(int64_t id, const std::vector<int64_t>** out);

    StoreConnection& c_;
    std::unordered_map<int64_t, std::vector<int64_t>> ancestors_;
};

}  // namespace zc::posix
