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
    window_ = Window{};
    if (!walked_.empty()) walked_.clear();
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
        if (auto ahead = walked_.find(SlotView{key, fold}); ahead != walked_.end()) walked_.erase(ahead);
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

const StoreCache::Value* StoreCache::FindWalked(int64_t key, std::string_view fold) const {
    if (!known_) return nullptr;
    auto it = walked_.find(SlotView{key, fold});
    return it == walked_.end() ? nullptr : &it->second;
}

bool StoreCache::InWindow(int64_t parent, std::string_view fold) const {
    return known_ && window_.parent == parent && parent != 0 && fold >= window_.first && fold <= window_.last;
}

void StoreCache::OpenWindow(int64_t parent, std::string first, std::string last) {
    ForgetWindow();
    if (!known_) return;
    window_.parent = parent;
    window_.first = std::move(first);
    window_.last = std::move(last);
}

bool StoreCache::ReadAheadOnce(std::string_view fold) {
    for (const std::string& name : window_.names) {
        if (name == fold) return true;
    }
    window_.names.emplace_back(fold);
    return false;
}

bool StoreCache::PutWalked(int64_t key, std::string_view fold, bool present, uint32_t type, std::string_view data) {
    if (!known_ || window_.parent == 0) return false;
    const size_t bytes = sizeof key + fold.size() + data.size() + 64;
    if (window_.bytes + bytes > kWindowBytes) return false;
    window_.bytes += bytes;
    walked_.insert_or_assign(Slot{key, std::string(fold)}, Value{present, type, std::string(data)});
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
