// SPDX-License-Identifier: MIT
#include "platform/posix/store/registry_store.h"

#include <string>

#include "host/host.h"
#include "platform/posix/store/key_access.h"
#include "platform/posix/store/reg_names.h"
#include "platform/posix/store/store_clock.h"
#include "platform/posix/store/write_scope.h"

namespace zc::posix {

namespace {

ChildEntry ReadChild(const Query& q) {
    ChildEntry entry;
    entry.name = std::string(q.Bytes(0));
    entry.fold = std::string(q.Bytes(1));
    entry.last_write = q.Int(2);
    entry.id = q.Int(3);
    return entry;
}

}  // namespace

// The subkeys as the cursors read them: keyset fetches on the
// (parent, fold) index.
class RegistryStore::Children final : public ChildSource {
public:
    // interest: the fold of a value fetched with each subkey and filed as
    // read ahead; none when empty.
    Children(RegistryStore& store, const std::string& interest) : store_(store), interest_(interest) {}

    int32_t Fetch(int64_t parent, const std::string* after, uint32_t skip, size_t limit,
                  std::deque<ChildEntry>* out) override {
        StoreCache& cache = store_.cache_;
        const bool with = !interest_.empty() && cache.enabled();
        const Sql sql = with ? (after ? Sql::kChildrenAfterWith : Sql::kChildrenFromStartWith)
                             : (after ? Sql::kChildrenAfter : Sql::kChildrenFromStart);
        Query q(store_.connection_[sql]);
        q.Bind(1, parent).Bind(2, static_cast<int64_t>(limit)).Bind(3, skip);
        if (after) q.Bind(4, *after);
        if (with) q.Bind(5, interest_);
        const size_t first = out->size();
        values_.clear();
        int step;
        while ((step = q.Step()) == SQLITE_ROW) {
            out->push_back(ReadChild(q));
            if (!with) continue;
            const bool present = !q.IsNull(4);
            const std::string_view data = present ? q.Bytes(5) : std::string_view{};
            const bool large = data.size() > StoreCache::kLargestValue;
            values_.push_back(Fetched{present, large, static_cast<uint32_t>(q.Int(4)),
                                      large ? std::string() : std::string(data)});
        }
        if (step != SQLITE_DONE) return store_.connection_.Failed(step);
        if (with && out->size() > first) {
            // Every subkey from the first fetched to the last, as this call
            // found them: the window of a read-ahead (ReadAhead).
            cache.OpenWindow(parent, (*out)[first].fold, out->back().fold);
            cache.ReadAheadOnce(interest_);
            for (size_t i = 0; i < values_.size(); ++i) {
                const Fetched& value = values_[i];
                if (value.large) continue;  // read when asked
                if (!cache.PutWalked((*out)[first + i].id, interest_, value.present, value.type, value.data)) break;
            }
        }
        return kErrorSuccess;
    }

    int32_t Find(int64_t parent, const std::string& fold, ChildEntry* entry, bool* found) override {
        Query q(store_.connection_[Sql::kChild]);
        int step = q.Bind(1, parent).Bind(2, fold).Step();
        *found = step == SQLITE_ROW;
        if (*found) *entry = ReadChild(q);
        return step == SQLITE_ROW || step == SQLITE_DONE ? kErrorSuccess : store_.connection_.Failed(step);
    }

    int32_t Locate(int64_t parent, const std::string& fold, uint32_t* before, ChildEntry* entry,
                   bool* found) override {
        ReadTransaction snapshot(store_.connection_.db());
        int32_t rc = KeyExists(parent);
        if (rc != kErrorSuccess) return rc;
        Query count(store_.connection_[Sql::kCountBefore]);
        int step = count.Bind(1, parent).Bind(2, fold).Step();
        if (step != SQLITE_ROW) return store_.connection_.Failed(step);
        *before = static_cast<uint32_t>(count.Int(0));
        return Find(parent, fold, entry, found);
    }

    int32_t KeyExists(int64_t id) override { return store_.KeyExists(id); }

private:
    struct Fetched {
        bool present;
        bool large;
        uint32_t type;
        std::string data;
    };

    RegistryStore& store_;
    const std::string& interest_;
    std::vector<Fetched> values_;
};

// ---- Keys ---------------------------------------------------------------------

int32_t RegistryStore::Open(KeyObject& parent, std::string_view subkey, uint32_t access, bool create,
                            std::shared_ptr<KeyObject>* out) {
    FoldedPath folded;
    int32_t rc = FoldKeyPath(parent.path, subkey, &folded);
    if (rc != kErrorSuccess) return rc;

    std::unique_lock lock(mutex_);
    if (create) group_.AwaitTurn(lock);
    if (const int32_t usable = Usable(parent)) return usable;
    int32_t state = Ensure();
    if (state > 0) return state;
    bool absent = state == kAbsentStore;
    uint32_t granted = 0;
    if ((rc = GrantAccess(access, connection_.writable() && !absent, &granted)) != kErrorSuccess) return rc;

    auto make = [&](int64_t id, int64_t parent_id, std::string path, bool walked = false) {
        auto key = std::make_shared<KeyObject>();
        key->store = this;
        key->id = id;
        key->parent_id = parent_id;
        key->path = std::move(path);
        key->access = granted;
        key->is_root = false;
        key->losses_seen = losses_;
        key->walked = walked;
        *out = std::move(key);
        return kErrorSuccess;
    };

    if (absent) {
        if (folded.parts != 0) return create ? kErrorAccessDenied : kErrorFileNotFound;
        return make(parent.id, parent.parent_id, parent.path);
    }

    std::string& path = folded.full;
    const bool parent_known = cache_.Exists(parent.id);
    if (folded.parts != 0 && parent_known) {
        // The subkey a walk of its parent just reported: known without a
        // read, below a key known to exist; looked for first, as a walk
        // opens every subkey once, and the cache keeps none of them.
        if (cursors_.Walking(folded.holder())) {
            RefreshEpochs();
            int64_t holder = 0;
            if (const ChildEntry* reported = cursors_.Reported(folded.holder(), folded.last(), &holder))
                return make(reported->id, holder, std::move(path), true);
        }
    }
    if (const StoreCache::Key* known = cache_.FindKey(parent.id, path))
        return make(known->id, known->parent_id, std::move(path));
    HoldRead();
    if (folded.parts == 1 && parent_known) {
        // A child of a key known to exist: its parent is that key.
        Query q(connection_[Sql::kFindPathId]);
        int step = q.Bind(1, path).Step();
        if (step == SQLITE_ROW) {
            cache_.PutKey(path, q.Int(0), parent.id);
            return make(q.Int(0), parent.id, std::move(path));
        }
        if (step != SQLITE_DONE) return connection_.Failed(step);
    } else {
        Query q(connection_[Sql::kOpenLookup]);
        int step = q.Bind(1, parent.id).Bind(2, path).Step();
        if (step != SQLITE_ROW) return connection_.Failed(step);
        if (q.Int(0) == 0) return kErrorKeyDeleted;
        cache_.PutExisting(parent.id);
        if (!q.IsNull(1)) {
            cache_.PutKey(path, q.Int(1), q.Int(2));
            return make(q.Int(1), q.Int(2), std::move(path));
        }
    }
    if (!create) return kErrorFileNotFound;
    if (!connection_.writable()) return kErrorAccessDenied;

    // Reads until the first key is added; then only single-row writes and
    // reads of keys that exist.
    WriteScope txn(*this);
    int step = txn.Begin();
    if (step != SQLITE_OK) return connection_.Failed(step);
    if ((rc = KeyExists(parent.id)) != kErrorSuccess) return rc;

    struct Created {
        int64_t parent;
        ChildEntry entry;
    };
    std::vector<Created> created;
    std::vector<std::string_view> parts;
    SplitKeyPath(subkey, &parts);  // refused above when it does not split
    int64_t now = NowFileTime();
    int64_t current = parent.id;
    int64_t current_parent = parent.parent_id;
    std::string current_path = parent.path;
    for (std::string_view part : parts) {
        std::string fold = Fold(part);
        std::string child_path = ChildPath(current_path, fold);
        int64_t child = 0;
        {
            Query find(connection_[Sql::kFindPath]);
            step = find.Bind(1, child_path).Step();
            if (step == SQLITE_ROW) child = find.Int(0);
            else if (step != SQLITE_DONE) return connection_.Failed(step);
        }
        if (child == 0) {
            Query insert(connection_[Sql::kInsertKey]);
            insert.Bind(1, current).Bind(2, part).Bind(3, fold).Bind(4, child_path).Bind(5, now);
            if ((step = insert.Run()) != SQLITE_DONE) return connection_.Failed(step);
            txn.Changed();
            child = sqlite3_last_insert_rowid(connection_.db().get());
            created.push_back({current, ChildEntry{std::string(part), fold, now, child}});
        }
        current_parent = current;
        current = child;
        current_path = std::move(child_path);
    }
    Counters counters;
    if (!created.empty()) {
        if ((rc = WriteCounters(&counters)) != kErrorSuccess) return rc;
        if ((rc = stamps_.Stamp(created.front().parent, counters.seq, ChangeKind::kName, 0, txn.owed())) !=
            kErrorSuccess)
            return rc;
    }
    if ((step = txn.Commit()) != SQLITE_OK) return connection_.Failed(step);
    cache_.PutKey(current_path, current, current_parent);
    if (!created.empty()) {
        Committed(counters, true, created.front().parent, ChangeKind::kName);
        for (const Created& c : created) cursors_.ChildCreated(c.parent, c.entry);
        if (txn.grouped()) {
            for (const Created& c : created) group_.Created(c.entry.id);
        }
        Published();
    }
    return make(current, current_parent, std::move(current_path));
}

int32_t RegistryStore::DeleteKey(KeyObject& parent, std::string_view subkey) {
    FoldedPath folded;
    int32_t rc = FoldKeyPath(parent.path, subkey, &folded);
    if (rc != kErrorSuccess) return rc;

    std::unique_lock lock(mutex_);
    group_.AwaitTurn(lock);
    if (const int32_t usable = Usable(parent)) return usable;
    int32_t state = Ensure();
    if (state > 0) return state;
    if (state == kAbsentStore || !connection_.writable()) return kErrorAccessDenied;
    if (folded.parts == 0 && parent.is_root) return kErrorAccessDenied;
    const std::string& path = folded.full;

    // Reads until the key's values go; then the key and its parent's stamp,
    // which exist.
    WriteScope txn(*this);
    int step = txn.Begin();
    if (step != SQLITE_OK) return connection_.Failed(step);
    if ((rc = KeyExists(parent.id)) != kErrorSuccess) return rc;
    int64_t id = 0;
    int64_t owner = 0;
    {
        Query find(connection_[Sql::kFindPath]);
        step = find.Bind(1, path).Step();
        if (step == SQLITE_DONE) return kErrorFileNotFound;
        if (step != SQLITE_ROW) return connection_.Failed(step);
        id = find.Int(0);
        owner = find.Int(1);
    }
    {
        Query children(connection_[Sql::kHasChild]);
        step = children.Bind(1, id).Step();
        if (step == SQLITE_ROW) return kErrorAccessDenied;
        if (step != SQLITE_DONE) return connection_.Failed(step);
    }
    if ((step = Query(connection_[Sql::kDeleteKeyValues]).Bind(1, id).Run()) != SQLITE_DONE)
        return connection_.Failed(step);
    txn.Changed();
    if ((step = Query(connection_[Sql::kDeleteKey]).Bind(1, id).Run()) != SQLITE_DONE) return connection_.Failed(step);
    Counters counters;
    if ((rc = WriteCounters(&counters)) != kErrorSuccess) return rc;
    if ((rc = stamps_.Stamp(owner, counters.seq, ChangeKind::kName, 0, txn.owed())) != kErrorSuccess) return rc;
    if ((step = txn.Commit()) != SQLITE_OK) return connection_.Failed(step);
    Committed(counters, true, owner, ChangeKind::kName);
    // Rare, and it takes the key's values and every handle's path with it.
    cache_.Clear();

    stamps_.Forget(id);
    size_t slash = path.find_last_of('\\');
    cursors_.ChildDeleted(owner, slash == std::string::npos ? path : path.substr(slash + 1));
    Published();
    return kErrorSuccess;
}

// ---- Subkey enumeration -----------------------------------------------------

void RegistryStore::ForgetSeen() {
    seen_bell_known_ = false;
    seen_seq_ = seen_structure_ = -1;
}

int32_t RegistryStore::WriteCounters(Counters* out) {
    // While the group's transaction is open only the group writes (the
    // others await their turn), and it owes the root its stamps.
    if (!group_.transaction_open()) return stamps_.Next(out);
    if (!group_.root_known()) {
        Counters read;
        if (const int32_t rc = stamps_.Next(&read)) return rc;
        group_.RootRead(read.before_seq, read.before_structure);
    }
    *out = group_.NextCounters();
    return kErrorSuccess;
}

void RegistryStore::RefreshEpochs() {
    // Every change is counted on the doorbell after its commit, so while
    // the count the call began with (Ensure) reads the same, nothing
    // published has changed, and no step of a walk needs a read
    // transaction. A writer that died between its commit and its count
    // left the count odd, which reads as unknown: every step looks again
    // until the next writer counts.
    if (count_known_ && seen_bell_known_ && count_ == seen_bell_) return;
    seen_bell_known_ = count_known_;
    seen_bell_ = count_;
    Counters now;
    if (WriteCounters(&now) != kErrorSuccess) {
        cursors_.StructureChanged();  // unknown: assume anything changed
        return;
    }
    if (now.before_structure != seen_structure_) cursors_.StructureChanged();
    else if (now.before_seq != seen_seq_) cursors_.ValuesChanged();
    seen_seq_ = now.before_seq;
    seen_structure_ = now.before_structure;
}

void RegistryStore::Committed(const Counters& write, bool structural, int64_t stamped, ChangeKind kind) {
    // The counters as this write found them tell whether others wrote since
    // the cursors last looked.
    if (write.before_structure != seen_structure_) cursors_.StructureChanged();
    else if (write.before_seq != seen_seq_) cursors_.ValuesChanged();
    seen_seq_ = write.seq;
    seen_structure_ = structural ? write.seq : write.before_structure;
    // The write stamped the key and its ancestors: so does the cache, which
    // then holds what the database will once the write is published.
    if (const std::vector<int64_t>* chain = stamps_.Chain(stamped)) cache_.Stamped(stamped, *chain, kind, write.seq);
    else cache_.ForgetStamps();
}

int32_t RegistryStore::EnumKey(KeyObject& key, uint32_t index, char* name, uint32_t* name_length,
                               uint64_t* last_write) {
    std::lock_guard lock(mutex_);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeyEnumerateSubKeys, &state)) return rc;
    if (state == kAbsentStore) return kErrorNoMoreItems;

    HoldRead();
    RefreshEpochs();
    if (!key.cursor) key.cursor = std::make_unique<EnumCursor>();
    Children children(*this, key.cursor->interest);
    const ChildEntry* entry = nullptr;
    int32_t rc = cursors_.Step(*key.cursor, key.id, key.path, index, children, &entry);
    if (rc != kErrorSuccess) return rc;
    if ((rc = CopyName(entry->name, name, name_length)) != kErrorSuccess) return rc;
    if (last_write) *last_write = static_cast<uint64_t>(entry->last_write);
    return kErrorSuccess;
}

}  // namespace zc::posix
