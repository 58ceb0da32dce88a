// SPDX-License-Identifier: MIT
// Subkey enumeration by index without O(index) steps. Each handle has a
// cursor: the anchor is the last entry reported, pos the number of subkeys
// that sort before it, so the entry at index pos is the anchor itself
// (anchor_present) or, once the anchor was deleted, its successor; ahead
// holds the anchor's next successors, in order and without gaps. A step to
// the next index costs nothing while ahead lasts, one keyset fetch after.
//
// Changes made through the same store adjust every cursor on the parent in
// place; changes made by anyone else bump an epoch, and the cursors then
// drop what they hold and, for a change of subkeys, realign by counting.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zc::posix {

// A subkey as the enumeration reports it; fold is its name's sort key.
struct ChildEntry {
    std::string name;
    std::string fold;
    int64_t last_write = 0;
    int64_t id = 0;
};

// Where the cursors read the subkeys from. Results are Windows codes.
class ChildSource {
public:
    virtual ~ChildSource() = default;
    // Up to limit subkeys of parent in order: from the first, or after the
    // one whose fold is *after; the first skip of them passed over.
    virtual int32_t Fetch(int64_t parent, const std::string* after, uint32_t skip, size_t limit,
                          std::deque<ChildEntry>* out) = 0;
    // The subkey of parent whose fold is fold: *found false when none.
    virtual int32_t Find(int64_t parent, const std::string& fold, ChildEntry* entry, bool* found) = 0;
    // In one snapshot: kErrorKeyDeleted unless parent exists; how many of
    // its subkeys sort before fold; that subkey as Find.
    virtual int32_t Locate(int64_t parent, const std::string& fold, uint32_t* before, ChildEntry* entry,
                           bool* found) = 0;
    // 0 when the key exists, kErrorKeyDeleted when not, or a failure.
    virtual int32_t KeyExists(int64_t id) = 0;
};

struct EnumCursor {
    bool registered = false;
    bool positioned = false;
    bool anchor_present = false;
    bool anchor_fresh = false;  // name and last-write time of the anchor are current
    uint32_t pos = 0;
    ChildEntry anchor;
    std::deque<ChildEntry> ahead;
    uint64_t structure_epoch = 0;
    uint64_t value_epoch = 0;
    std::string_view path;  // of the key walked, held by the handle the cursor is part of
    // The fold of the value the walk read first from a subkey it reported:
    // its fetches read that value of each subkey as well.
    std::string interest;
};

// The cursors of one store, by the id of the key they enumerate.
class SubkeyCursors {
public:
    static constexpr size_t kPrefetch = 128;

    // Others changed subkeys (the cursors realign), or only values (the
    // last-write times they hold are stale).
    void StructureChanged() { ++structure_epoch_; }
    void ValuesChanged() { ++value_epoch_; }

    // Changes made through this store.
    void ChildCreated(int64_t parent, const ChildEntry& child);
    void ChildDeleted(int64_t parent, const std::string& fold);
    void ChildValuesChanged(int64_t parent);

    // Moves cursor, the cursor of a handle to key at path, to index: *out is the
    // entry there. kErrorNoMoreItems past the end, kErrorKeyDeleted when
    // key is gone, or a failure of the source.
    int32_t Step(EnumCursor& cursor, int64_t key, std::string_view path, uint32_t index, ChildSource& source,
                 const ChildEntry** out);
    // The handle is closed: cursor is no longer adjusted.
    void Forget(EnumCursor& cursor, int64_t key);
    // Whether a cursor walks the key at path (the folded full path).
    bool Walking(std::string_view path) const;
    // The subkey of the key at path whose fold is fold, when a cursor on
    // that key reported it last and it still exists as far as the epochs
    // tell (brought up to date first); *holder is the key's id.
    const ChildEntry* Reported(std::string_view path, std::string_view fold, int64_t* holder) const;
    // The subkeys a walk of key that last reported child goes on to: as
    // many as it has walked already, so that a walk that stops early reads
    // little it does not need, and at most what the cursor holds ahead.
    // *last is the fold of the furthest; false when there are none.
    bool Ahead(int64_t key, int64_t child, std::string_view* last) const;
    // A walk of key read value fold of child, the subkey it last reported:
    // the first such value becomes the cursor's interest.
    void ValueRead(int64_t key, int64_t child, std::string_view fold);

private:
    int32_t Realign(EnumCursor& cursor, int64_t key, ChildSource& source);

    uint64_t structure_epoch_ = 0;
    uint64_t value_epoch_ = 0;
    std::unordered_multimap<int64_t, EnumCursor*> cursors_;
};

}  // namespace zc::posix
