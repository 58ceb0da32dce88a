// SPDX-License-Identifier: MIT
#include "platform/posix/store/subkey_cursor.h"

#include <algorithm>
#include <cstddef>

#include "host/host.h"

namespace zc::posix {

int32_t SubkeyCursors::Realign(EnumCursor& c, int64_t key, ChildSource& source) {
    ChildEntry entry;
    bool found = false;
    int32_t rc = source.Locate(key, c.anchor.fold, &c.pos, &entry, &found);
    if (rc != kErrorSuccess) return rc;
    if (found) {
        c.anchor = std::move(entry);
        c.anchor_present = c.anchor_fresh = true;
    } else {
        c.anchor_present = false;
    }
    return kErrorSuccess;
}

int32_t SubkeyCursors::Step(EnumCursor& c, int64_t key, std::string_view path, uint32_t index, ChildSource& source,
                            const ChildEntry** out) {
    if (!c.registered) {
        cursors_.emplace(key, &c);
        c.registered = true;
        c.path = path;
        c.positioned = false;
        c.structure_epoch = structure_epoch_;
        c.value_epoch = value_epoch_;
    }
    if (c.structure_epoch != structure_epoch_ || c.value_epoch != value_epoch_) {
        bool moved = c.structure_epoch != structure_epoch_;
        c.structure_epoch = structure_epoch_;
        c.value_epoch = value_epoch_;
        c.ahead.clear();
        c.anchor_fresh = false;
        if (moved && c.positioned) {
            int32_t rc = Realign(c, key, source);
            if (rc != kErrorSuccess) return rc;
        }
    }

    auto end_of_children = [&] {
        int32_t rc = source.KeyExists(key);
        return rc == kErrorSuccess ? kErrorNoMoreItems : rc;
    };
    auto settle = [&](std::deque<ChildEntry>& rows) {
        c.anchor = std::move(rows.front());
        rows.pop_front();
        c.ahead = std::move(rows);
        c.pos = index;
        c.positioned = c.anchor_present = c.anchor_fresh = true;
    };

    if (!c.positioned || index < c.pos) {
        // First call, or a step backwards: count from the start.
        std::deque<ChildEntry> rows;
        int32_t rc = source.Fetch(key, nullptr, index, kPrefetch, &rows);
        if (rc != kErrorSuccess) return rc;
        if (rows.empty()) return end_of_children();
        settle(rows);
    } else {
        uint64_t k = uint64_t{index} - c.pos + (c.anchor_present ? 0 : 1);
        if (k == 0 && !c.anchor_fresh) {
            ChildEntry entry;
            bool found = false;
            int32_t rc = source.Find(key, c.anchor.fold, &entry, &found);
            if (rc != kErrorSuccess) return rc;
            if (found) {
                c.anchor = std::move(entry);
                c.anchor_fresh = true;
            } else {
                c.anchor_present = false;
                k = 1;
            }
        }
        if (k > 0) {
            if (c.ahead.size() >= k) {
                c.ahead.erase(c.ahead.begin(), c.ahead.begin() + static_cast<ptrdiff_t>(k - 1));
                c.anchor = std::move(c.ahead.front());
                c.ahead.pop_front();
                c.pos = index;
                c.anchor_present = c.anchor_fresh = true;
            } else {
                std::string after = c.ahead.empty() ? c.anchor.fold : c.ahead.back().fold;
                uint32_t skip = static_cast<uint32_t>(k - 1 - c.ahead.size());
                std::deque<ChildEntry> rows;
                int32_t rc = source.Fetch(key, &after, skip, kPrefetch, &rows);
                if (rc != kErrorSuccess) return rc;
                if (rows.empty()) return end_of_children();
                settle(rows);
            }
        }
    }
    *out = &c.anchor;
    return kErrorSuccess;
}

void SubkeyCursors::ChildCreated(int64_t parent, const ChildEntry& child) {
    auto [begin, end] = cursors_.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
        EnumCursor& c = *it->second;
        if (!c.positioned) continue;
        if (child.fold < c.anchor.fold) {
            ++c.pos;
        } else if (child.fold == c.anchor.fold) {
            c.anchor = child;
            c.anchor_present = c.anchor_fresh = true;
        } else if (!c.ahead.empty() && child.fold < c.ahead.back().fold) {
            auto at = c.ahead.begin();
            while (at->fold < child.fold) ++at;
            c.ahead.insert(at, child);
        }
    }
}

void SubkeyCursors::ChildDeleted(int64_t parent, const std::string& fold) {
    auto [begin, end] = cursors_.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
        EnumCursor& c = *it->second;
        if (!c.positioned) continue;
        if (fold < c.anchor.fold) {
            --c.pos;
        } else if (fold == c.anchor.fold) {
            c.anchor_present = false;
        } else {
            for (auto at = c.ahead.begin(); at != c.ahead.end(); ++at) {
                if (at->fold == fold) {
                    c.ahead.erase(at);
                    break;
                }
            }
        }
    }
}

void SubkeyCursors::ChildValuesChanged(int64_t parent) {
    // The last-write times held for the siblings are stale now.
    auto [begin, end] = cursors_.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
        it->second->ahead.clear();
        it->second->anchor_fresh = false;
    }
}

bool SubkeyCursors::Walking(std::string_view path) const {
    for (const auto& entry : cursors_) {
        if (entry.second->positioned && entry.second->path == path) return true;
    }
    return false;
}

const ChildEntry* SubkeyCursors::Reported(std::string_view path, std::string_view fold, int64_t* holder) const {
    for (const auto& [key, c] : cursors_) {
        if (!c->positioned || !c->anchor_present || c->structure_epoch != structure_epoch_ || c->path != path ||
            c->anchor.fold != fold)
            continue;
        *holder = key;
        return &c->anchor;
    }
    return nullptr;
}

bool SubkeyCursors::Ahead(int64_t key, int64_t child, std::string_view* last) const {
    auto [begin, end] = cursors_.equal_range(key);
    for (auto it = begin; it != end; ++it) {
        const EnumCursor& c = *it->second;
        if (!c.positioned || !c.anchor_present || c.anchor.id != child) continue;
        const size_t n = std::min<size_t>(c.ahead.size(), c.pos);
        if (n == 0) return false;
        *last = c.ahead[n - 1].fold;
        return true;
    }
    return false;
}

void SubkeyCursors::ValueRead(int64_t key, int64_t child, std::string_view fold) {
    auto [begin, end] = cursors_.equal_range(key);
    for (auto it = begin; it != end; ++it) {
        EnumCursor& c = *it->second;
        if (c.interest.empty() && c.positioned && c.anchor_present && c.anchor.id == child) c.interest = fold;
    }
}

void SubkeyCursors::Forget(EnumCursor& c, int64_t key) {
    if (!c.registered) return;
    auto [begin, end] = cursors_.equal_range(key);
    for (auto it = begin; it != end; ++it) {
        if (it->second == &c) {
            cursors_.erase(it);
            break;
        }
    }
    c = EnumCursor{};
}

}  // namespace zc::posix
