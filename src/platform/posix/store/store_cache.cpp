// SPDX-License-Identifier: MIT
#include "platform/posix/store/store_cache.h"

#include <algorithm>

#include "platform/posix/store/store_connection.h"

namespace zc::posix {

void StoreCache::Check(bool known, uint64_t count) {
    if (known_ && known && count == count_) return;
    Clear();
    known_ = known;
    count_ = count;
}

void StoreCache::Rang(bool alone, uint64_t before, uint64_t after) {
    if (known_ && alone && before == count_) {
        count_ = after;
        return;
    }
    // Someone else rang as well: what they changed is not here.
    Clear();
}

namespace {

// clear() zeroes every bucket, and a table keeps the buckets of its largest
// size: a table grown by a large walk is given back instead, or every clear
// after it would cost as much as that walk's table. Unless it fills again
// at once (refill), which would grow it anew step by step.
template <typename Table>
void Empty(Table& table, bool refill) {
    constexpr size_t kKeptBuckets = 1024;
    if (!refill && table.bucket_count() > kKeptBuckets) Table().swap(table);
    else if (!table.empty()) table.clear();
}

}  // namespace

void StoreCache::Clear() { Forget(false); }

void StoreCache::Forget(bool refill) {
    known_ = false;
    bytes_ = 0;
    Empty(keys_, refill);
    Empty(existing_, refill);
    Empty(values_, refill);
    Empty(stamps_, refill);
    ForgetWindow();
}

void StoreCache::ForgetWindow() {
    window_.parent = 0;
    window_.first.clear();
    window_.last.clear();
    window_.names.clear();
    window_.bytes = 0;
    walked_.clear();
}

bool StoreCache::Grew(size_t bytes) {
    bytes_ += bytes + 64;
    if (bytes_ <= kLimitBytes) return false;
    // Over the limit in the middle of a walk, which goes on filling it.
    const uint64_t count = count_;
    Forget(true);
    known_ = true;
    count_ = count;
    return true;
}

const StoreCache::Key* StoreCache::FindKey(int64_t parent, std::string_view path) const {
    if (!known_ || !Exists(parent)) return nullptr;
    auto it = keys_.find(path);
    return it == keys_.end() ? nullptr : &it->second;
}

void StoreCache::PutKey(std::string path, int64_t id, int64_t parent_id) {
    if (!known_) return;
    Grew(path.size());
    keys_[std::move(path)] = Key{id, parent_id};
    existing_.insert(id);
}

void StoreCache::PutExisting(int64_t id) {
    if (!known_) return;
    Grew(0);
    existing_.insert(id);
}

bool StoreCache::Exists(int64_t id) const { return known_ && (id == kRootId || existing_.count(id) != 0); }

const StoreCache::Value* StoreCache::FindValue(int64_t key, std::string_view fold) const {
    if (!known_) return nullptr;
    auto it = values_.find(SlotView{key, fold});
    return it == values_.end() ? nullptr : &it->second;
}

void StoreCache::PutValue(int64_t key, std::string_view fold, bool present, uint32_t type, std::string_view data) {
    if (!known_) return;
    // This process wrote it, or read it again: what was read ahead of it
    // is no newer.
    if (!walked_.empty()) {
        if (Walked* ahead = FindWalkedSlot(key, fold)) ahead->key = 0;
    }
    auto it = values_.find(SlotView{key, fold});
    if (data.size() > kLargestValue) {
        if (it != values_.end()) values_.erase(it);
        return;
    }
    if (Grew(sizeof key + fold.size() + data.size())) it = values_.end();  // everything forgotten
    Value value{present, type, std::string(data)};
    if (it == values_.end()) values_.emplace(Slot{key, std::string(fold)}, std::move(value));
    else it->second = std::move(value);
    existing_.insert(key);
}

StoreCache::Walked* StoreCache::FindWalkedSlot(int64_t key, std::string_view fold) {
    size_t name = 0;
    while (name < window_.names.size() && window_.names[name].fold != fold) ++name;
    if (name == window_.names.size() || key == 0) return nullptr;
    // From where the last lookup of the name ended, round to it: a walk's
    // next read of a name is mostly the next value of it filed.
    size_t& next = window_.names[name].next;
    const size_t size = walked_.size();
    for (size_t n = 0, at = next; n < size; ++n, ++at) {
        if (at >= size) at = 0;
        Walked& walked = walked_[at];
        if (walked.key == key && walked.name == name) {
            next = at + 1;
            return &walked;
        }
    }
    return nullptr;
}

const StoreCache::Value* StoreCache::FindWalked(int64_t key, std::string_view fold) {
    if (!known_) return nullptr;
    const Walked* walked = FindWalkedSlot(key, fold);
    return walked ? &walked->value : nullptr;
}

bool StoreCache::InWindow(int64_t parent, std::string_view fold) const {
    return known_ && window_.parent == parent && parent != 0 && fold >= window_.first && fold <= window_.last;
}

void StoreCache::OpenWindow(int64_t parent, std::string_view first, std::string_view last) {
    ForgetWindow();
    if (!known_) return;
    window_.parent = parent;
    window_.first.assign(first);
    window_.last.assign(last);
}

bool StoreCache::ReadAheadOnce(std::string_view fold) {
    for (const Window::Name& name : window_.names) {
        if (name.fold == fold) return true;
    }
    window_.names.push_back(Window::Name{std::string(fold), walked_.size()});
    return false;
}

bool StoreCache::PutWalked(int64_t key, std::string_view fold, bool present, uint32_t type, std::string_view data) {
    if (!known_ || window_.parent == 0) return false;
    const size_t bytes = sizeof key + fold.size() + data.size() + 64;
    if (window_.bytes + bytes > kWindowBytes) return false;
    // Filed just after ReadAheadOnce(fold): mostly the last name.
    size_t name = window_.names.size();
    while (name > 0 && window_.names[name - 1].fold != fold) --name;
    if (name-- == 0) return false;  // not read ahead over this window
    window_.bytes += bytes;
    // Each value is read ahead once over a window (ReadAheadOnce).
    walked_.push_back(Walked{key, name, Value{present, type, std::string(data)}});
    return true;
}

const Stamps* StoreCache::FindStamps(int64_t key) const {
    if (!known_) return nullptr;
    auto it = stamps_.find(key);
    return it == stamps_.end() ? nullptr : &it->second;
}

void StoreCache::PutStamps(int64_t key, const Stamps& stamps) {
    if (!known_) return;
    Grew(sizeof(Stamps));
    stamps_[key] = stamps;
    existing_.insert(key);  // stamps are read from the key's own row
}

void StoreCache::Stamped(int64_t key, const std::vector<int64_t>& ancestors, ChangeKind kind, int64_t seq) {
    const bool value = kind == ChangeKind::kValue;
    if (auto it = stamps_.find(key); it != stamps_.end()) {
        (value ? it->second.vself : it->second.nself) = seq;
        (value ? it->second.vtree : it->second.ntree) = seq;
    }
    for (int64_t ancestor : ancestors) {
        auto it = stamps_.find(ancestor);
        if (it == stamps_.end()) continue;
        int64_t& tree = value ? it->second.vtree : it->second.ntree;
        tree = std::max(tree, seq);
    }
}

}  // namespace zc::posix
