// SPDX-License-Identifier: MIT
// What this process knows of one root's keys and values, served from
// memory for as long as the root's doorbell count (see doorbell.h) reads
// what it read when the knowledge was gathered. Every change moves the
// count, and from before its commit until its writer has counted it, the
// count reads as unknown; so a read that starts after a commit never finds
// the old answer here, even when its writer died at once.
//
// The count is read before the database is, at the start of every call
// (Check): what the call then learns from the database is at least as new
// as the count it is filed under. The process's own writes are filed as
// they commit and, when its own ring is the only one since the count was
// read, survive it (Rang). Not thread-safe: its store serialises it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/posix/store/change_stamps.h"

namespace zc::posix {

class StoreCache {
public:
    struct Key {
        int64_t id;
        int64_t parent_id;
    };
    struct Value {
        bool present;  // false: the key exists and has no such value
        uint32_t type;
        std::string data;
    };

    // Beyond this many bytes of names and data, everything is forgotten
    // and gathered again: a walk over a large catalogue must not make the
    // process grow.
    static constexpr size_t kLimitBytes = 512 * 1024;
    // Larger values are always read from the database.
    static constexpr size_t kLargestValue = 4096;

    // The count at the start of a call (known false: none can be read).
    void Check(bool known, uint64_t count);
    // This process counted a change after its commit: alone when its
    // change alone moved the count, from before to after.
    void Rang(bool alone, uint64_t before, uint64_t after);
    void Clear();

    // Open: the key at path, if known, when parent is known to exist.
    const Key* FindKey(int64_t parent, std::string_view path) const;
    void PutKey(std::string path, int64_t id, int64_t parent_id);
    // A key known to exist.
    void PutExisting(int64_t id);
    bool Exists(int64_t id) const;

    const Value* FindValue(int64_t key, std::string_view fold) const;
    void PutValue(int64_t key, std::string_view fold, bool present, uint32_t type, std::string_view data);

    // A walk's read-ahead (RegistryStore::ReadAhead): values of the subkeys
    // of one key that a walk is about to open, from the subkey at fold
    // first to the one at last. Kept apart from the values read again and
    // again, which a walk would push out, and good under the same count.
    // A window that does not hold the subkey being read is replaced, with
    // what was read ahead for it.
    const Value* FindWalked(int64_t key, std::string_view fold) const;
    bool InWindow(int64_t parent, std::string_view fold) const;
    void OpenWindow(int64_t parent, std::string first, std::string last);
    const std::string& window_last() const { return window_.last; }
    // Whether fold was read ahead over the window already (true), or is
    // to be now: what it did not file is then left to a read of its own.
    bool ReadAheadOnce(std::string_view fold);
    // False, filing nothing, once the window holds kWindowBytes.
    bool PutWalked(int64_t key, std::string_view fold, bool present, uint32_t type, std::string_view data);
    static constexpr size_t kWindowBytes = 64 * 1024;

    // Change stamps, as published: the store files none while a write
    // transaction of this process is open. A write of its own stamps key
    // and its ancestors with seq (Stamped), or has them all forgotten.
    const Stamps* FindStamps(int64_t key) const;
    void PutStamps(int64_t key, const Stamps& stamps);
    void Stamped(int64_t key, const std::vector<int64_t>& ancestors, ChangeKind kind, int64_t seq);
    void ForgetStamps() { stamps_.clear(); }

    bool enabled() const { return known_; }

private:
    // Keys by folded path, values by key and folded name: both looked up
    // by views, so that a lookup allocates nothing.
    struct PathHash {
        using is_transparent = void;
        size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view>{}(path); }
    };
    struct Slot {
        int64_t key;
        std::string fold;
    };
    struct SlotView {
        int64_t key;
        std::string_view fold;
    };
    struct SlotHash {
        using is_transparent = void;
        size_t operator()(const SlotView& slot) const noexcept {
            return std::hash<std::string_view>{}(slot.fold) ^
                   (static_cast<size_t>(slot.key) * size_t{0x9E3779B97F4A7C15u});
        }
        size_t operator()(const Slot& slot) const noexcept { return (*this)(SlotView{slot.key, slot.fold}); }
    };
    struct SlotEqual {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.key == b.key && std::string_view(a.fold) == std::string_view(b.fold);
        }
    };

    // Counts bytes kept; true when that forgot everything, over the limit.
    bool Grew(size_t bytes);
    void Forget(bool refill);

    void ForgetWindow();

    struct Window {
        int64_t parent = 0;  // none while 0
        std::string first;
        std::string last;
        std::vector<std::string> names;  // read ahead over it
        size_t bytes = 0;
    };

    bool known_ = false;
    uint64_t count_ = 0;
    size_t bytes_ = 0;
    Window window_;
    std::unordered_map<Slot, Value, SlotHash, SlotEqual> walked_;
    std::unordered_map<std::string, Key, PathHash, std::equal_to<>> keys_;
    std::unordered_set<int64_t> existing_;
    std::unordered_map<Slot, Value, SlotHash, SlotEqual> values_;
    std::unordered_map<int64_t, Stamps> stamps_;
};

}  // namespace zc::posix
