// SPDX-License-Identifier: MIT
// The subkey cursors on a model of the store's keys, without SQLite: every
// step reports what a sorted listing of the model says is at that index,
// while keys come and go through the cursors' store and behind its back,
// and a walk reads each subkey about once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/posix/store/reg_names.h"
#include "platform/posix/store/subkey_cursor.h"

namespace zc::test {
namespace {

using posix::ChildEntry;
using posix::EnumCursor;
using posix::SubkeyCursors;

// Subkeys by parent id, sorted by fold; counts what the cursors read.
class ModelSource final : public posix::ChildSource {
public:
    // A parent with an empty map is a key without subkeys; a parent that is absent is a deleted
    // key. The inner map's order by fold is the order of the listing.
    std::map<int64_t, std::map<std::string, ChildEntry>> keys;
    // Rows handed out by Fetch and Find. With fetches it lets the walk test bound the cost, not
    // just the results.
    size_t rows_read = 0;
    size_t fetches = 0;

    // Appends entries after the given fold, or from the start when after is null, once skip
    // entries are passed over. The limit is on the size of out, so entries already in it count. A
    // missing parent gives success and no rows, so a caller learns of a deleted key from KeyExists
    // or Locate.
    int32_t Fetch(int64_t parent, const std::string* after, uint32_t skip, size_t limit,
                  std::deque<ChildEntry>* out) override {
        ++fetches;
        auto found = keys.find(parent);
        if (found == keys.end()) return kErrorSuccess;
        auto& children = found->second;
        // upper_bound does not need the fold to exist, so reading goes on after an entry that was
        // deleted: with X and Z left, after = Y resumes at Z.
        auto it = after ? children.upper_bound(*after) : children.begin();
        for (uint32_t i = 0; i < skip && it != children.end(); ++i) ++it;
        for (; it != children.end() && out->size() < limit; ++it) {
            out->push_back(it->second);
            ++rows_read;
        }
        return kErrorSuccess;
    }

    // An absent subkey is no error: the status is success and found stays false.
    int32_t Find(int64_t parent, const std::string& fold, ChildEntry* entry, bool* found) override {
        *found = false;
        auto children = keys.find(parent);
        if (children == keys.end()) return kErrorSuccess;
        auto it = children->second.find(fold);
        if (it == children->second.end()) return kErrorSuccess;
        *entry = it->second;
        *found = true;
        ++rows_read;
        return kErrorSuccess;
    }

    // before is the number of folds that sort below the given one, which is its index if present
    // and the index it would take if not. With X and Z, both Y and Z give 1, but only Z is found.
    int32_t Locate(int64_t parent, const std::string& fold, uint32_t* before, ChildEntry* entry,
                   bool* found) override {
        // Comes before keys[parent], which would insert an empty map and so bring a deleted key
        // back.
        if (KeyExists(parent) != kErrorSuccess) return kErrorKeyDeleted;
        auto& children = keys[parent];
        *before = static_cast<uint32_t>(std::distance(children.begin(), children.lower_bound(fold)));
        return Find(parent, fold, entry, found);
    }

    int32_t KeyExists(int64_t id) override { return keys.count(id) ? kErrorSuccess : kErrorKeyDeleted; }

    // Reads the model without touching the counters, so taking a listing does not distort them. It
    // inserts a missing parent, so callers check that the key exists first.
    std::vector<ChildEntry> Sorted(int64_t parent) {
        std::vector<ChildEntry> list;
        for (const auto& [fold, entry] : keys[parent]) list.push_back(entry);
        return list;
    }
};

ChildEntry Entry(const std::string& name, int64_t last_write = 1) { return ChildEntry{name, posix::Fold(name), last_write}; }

// The name at index, or the error as text.
std::string At(SubkeyCursors& cursors, EnumCursor& cursor, int64_t key, uint32_t index, ModelSource& source) {
    // The text joins name and last-write time, so a step that finds the right subkey but reports
    // an old time fails too.
    const ChildEntry* entry = nullptr;
    int32_t rc = cursors.Step(cursor, key, "", index, source, &entry);
    if (rc != kErrorSuccess) return "rc " + std::to_string(rc);
    return entry->name + "@" + std::to_string(entry->last_write);
}

// The reference answer, built anew from the model at each call. A deleted key is tested before the
// index, since both leave nothing to list but give different errors.
std::string Expected(ModelSource& source, int64_t key, uint32_t index) {
    if (source.KeyExists(key) != kErrorSuccess) return "rc " + std::to_string(kErrorKeyDeleted);
    std::vector<ChildEntry> list = source.Sorted(key);
    if (index >= list.size()) return "rc " + std::to_string(kErrorNoMoreItems);
    return list[index].name + "@" + std::to_string(list[index].last_write);
}

TEST(PosixSubkeyCursor, EveryStepMatchesTheListingWhileKeysChangeHereAndElsewhere) {
    constexpr int64_t kParent = 7;
    constexpr int64_t kOther = 8;
    ModelSource source;
    // The bare lookup inserts an empty map, so both keys exist before the first subkey does and an
    // early step gives kErrorNoMoreItems.
    source.keys[kParent];
    source.keys[kOther];
    SubkeyCursors cursors;
    // Two cursors on the same key and one on another: changes adjust each.
    EnumCursor walkers[3];
    const int64_t walked[3] = {kParent, kParent, kOther};
    uint32_t next[3] = {0, 0, 0};

    // A fixed seed repeats the same sequence, so a failure can be reached again by its step
    // number.
    std::mt19937 random(20240611);
    int64_t clock = 1;
    for (int step = 0; step < 20000; ++step) {
        // Of twelve values 0 to 2 create, 3 and 4 delete, 5 touches and the rest step a cursor. A
        // delete or touch on an empty key falls through to a step.
        const int action = static_cast<int>(random() % 12);
        const int64_t parent = random() % 4 == 0 ? kOther : kParent;
        auto& children = source.keys[parent];
        const bool here = random() % 2 == 0;  // through the cursors' store, or behind its back
        if (action < 3) {
            // Only 300 numbers are in play, so names soon repeat. A fold already present is passed
            // over, because ChildCreated must report a real creation.
            ChildEntry entry = Entry((random() % 2 ? "k" : "K") + std::to_string(random() % 300), ++clock);
            if (children.count(entry.fold)) continue;
            // The model changes before the cursors hear of it, so that whatever they read from
            // then on is the new state. ChildCreated names the entry; StructureChanged tells only
            // that something changed somewhere.
            children[entry.fold] = entry;
            if (here) cursors.ChildCreated(parent, entry);
            else cursors.StructureChanged();
        } else if (action < 5 && !children.empty()) {
            auto victim = children.begin();
            std::advance(victim, random() % children.size());
            // Copied first, because erase ends the life of the string that victim refers to.
            std::string fold = victim->first;
            children.erase(victim);
            if (here) cursors.ChildDeleted(parent, fold);
            else cursors.StructureChanged();
        } else if (action < 6 && !children.empty()) {
            // A value written in a subkey: its last-write time moves.
            auto touched = children.begin();
            std::advance(touched, random() % children.size());
            touched->second.last_write = ++clock;
            if (here) cursors.ChildValuesChanged(parent);
            else cursors.ValuesChanged();
        } else {
            const int w = static_cast<int>(random() % 3);
            const size_t size = source.keys[walked[w]].size();
            // Values 6 to 9 go on with the walk, 10 and 11 jump. The jump ranges from 0 to size +
            // 1, so it also lands past the end.
            uint32_t index = action < 10 ? next[w] : static_cast<uint32_t>(random() % (size + 2));
            ASSERT_EQ(At(cursors, walkers[w], walked[w], index, source), Expected(source, walked[w], index))
                << "step " << step << " walker " << w << " index " << index;
            // The walk takes in one index past the last before it starts over: with three subkeys
            // it asks for 0, 1, 2, 3 and then 0.
            next[w] = index + 1 > size ? 0 : index + 1;
        }
    }
    // Ends the registrations while both sides still exist; each cursor is forgotten under the key
    // it walked.
    for (int w = 0; w < 3; ++w) cursors.Forget(walkers[w], walked[w]);
}

TEST(PosixSubkeyCursor, AWalkReadsEachSubkeyAboutOnce) {
    constexpr int64_t kParent = 3;
    constexpr uint32_t kCount = 10000;
    ModelSource source;
    for (uint32_t i = 0; i < kCount; ++i) {
        // Numbers from 100000 to 109999 all have six digits, so the order as text is the order as
        // numbers.
        ChildEntry entry = Entry("{" + std::to_string(100000 + i) + "}");
        source.keys[kParent][entry.fold] = entry;
    }
    const std::vector<ChildEntry> listing = source.Sorted(kParent);
    SubkeyCursors cursors;
    EnumCursor cursor;
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(At(cursors, cursor, kParent, i, source), listing[i].name + "@1") << i;
    EXPECT_EQ(At(cursors, cursor, kParent, kCount, source), "rc " + std::to_string(kErrorNoMoreItems));
    // Reading ahead may overshoot by one batch at most, and the batches must be full ones apart
    // from two. Reading anew at each index would break both bounds.
    EXPECT_LE(source.rows_read, kCount + SubkeyCursors::kPrefetch);
    EXPECT_LE(source.fetches, kCount / SubkeyCursors::kPrefetch + 2);

    // Deleting the entry at index 0 again and again (the walk that empties a
    // key) costs one read per step too.
    source.rows_read = 0;
    EnumCursor emptier;
    for (uint32_t i = 0; i < kCount; ++i) {
        const ChildEntry* entry = nullptr;
        ASSERT_EQ(cursors.Step(emptier, kParent, "", 0, source, &entry), kErrorSuccess);
        // Copied before the deletion is reported, since the cursor may then let go of the entry
        // that the pointer leads to.
        std::string fold = entry->fold;
        source.keys[kParent].erase(fold);
        cursors.ChildDeleted(kParent, fold);
    }
    // The parent remains in the model with no subkeys, so the walk ends with no more items and not
    // with a deleted key.
    EXPECT_EQ(At(cursors, emptier, kParent, 0, source), "rc " + std::to_string(kErrorNoMoreItems));
    // An average of two rows a step, 20000 in all, which a new batch for each deletion would
    // exceed.
    EXPECT_LE(source.rows_read, 2 * kCount);
    cursors.Forget(cursor, kParent);
    cursors.Forget(emptier, kParent);
}

TEST(PosixSubkeyCursor, AKeyDeletedUnderTheCursorEndsTheWalkWithKeyDeleted) {
    ModelSource source;
    for (const char* name : {"A", "B", "C"}) source.keys[5][Entry(name).fold] = Entry(name);
    SubkeyCursors cursors;
    EnumCursor cursor;
    EXPECT_EQ(At(cursors, cursor, 5, 0, source), "A@1");
    source.keys.erase(5);
    // Tells the cursor that what it read earlier may be out of date. Index 1 must then give the
    // deletion, not the "B" it may have read ahead.
    cursors.StructureChanged();
    EXPECT_EQ(At(cursors, cursor, 5, 1, source), "rc " + std::to_string(kErrorKeyDeleted));
    EnumCursor fresh;
    EXPECT_EQ(At(cursors, fresh, 5, 0, source), "rc " + std::to_string(kErrorKeyDeleted));
}

TEST(PosixSubkeyCursor, AForgottenCursorIsNoLongerAdjusted) {
    ModelSource source;
    source.keys[5][Entry("B").fold] = Entry("B");
    SubkeyCursors cursors;
    EnumCursor cursor;
    EXPECT_EQ(At(cursors, cursor, 5, 0, source), "B@1");
    cursors.Forget(cursor, 5);
    EXPECT_FALSE(cursor.registered);
    // Had it stayed registered, the creation would have moved its position.
    source.keys[5][Entry("A").fold] = Entry("A");
    cursors.ChildCreated(5, Entry("A"));
    EXPECT_FALSE(cursor.positioned);
    // A forgotten cursor can be used again: it finds its place from the source, where "A" now
    // comes first and "B" is at index 1. Hence the second Forget.
    EXPECT_EQ(At(cursors, cursor, 5, 1, source), "B@1");
    cursors.Forget(cursor, 5);
}

}  // namespace
}  // namespace zc::test
