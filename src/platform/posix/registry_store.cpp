// SPDX-License-Identifier: MIT
#include "platform/posix/registry_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "platform/posix/key_access.h"
#include "platform/posix/reg_names.h"
#include "platform/posix/store_clock.h"

namespace zc::posix {

namespace {

constexpr int32_t kAbsentStore = StoreConnection::kAbsent;

// A transaction statement: SQLITE_OK or the error.
int Run(const Statement& statement) {
    const int rc = Query(statement).Run();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

ChildEntry ReadChild(const Query& q) {
    ChildEntry entry;
    entry.name = std::string(q.Bytes(0));
    entry.fold = std::string(q.Bytes(1));
    entry.last_write = q.Int(2);
    entry.id = q.Int(3);
    return entry;
}

// Copies a name into the caller's buffer of *length bytes: 234 with the
// length needed when it does not fit with its terminator.
int32_t CopyName(std::string_view name, char* buffer, uint32_t* length) {
    if (name.size() + 1 > *length) {
        *length = static_cast<uint32_t>(name.size());
        return kErrorMoreData;
    }
    if (!name.empty()) std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *length = static_cast<uint32_t>(name.size());
    return kErrorSuccess;
}

}  // namespace

// The subkeys as the cursors read them: keyset fetches on the
// (parent, fold) index.
class RegistryStore::Children final : public ChildSource {
public:
    explicit Children(RegistryStore& store) : store_(store) {}

    int32_t Fetch(int64_t parent, const std::string* after, uint32_t skip, size_t limit,
                  std::deque<ChildEntry>* out) override {
        Query q(store_.connection_[after ? Sql::kChildrenAfter : Sql::kChildrenFromStart]);
        q.Bind(1, parent).Bind(2, static_cast<int64_t>(limit)).Bind(3, skip);
        if (after) q.Bind(4, *after);
        int step;
        while ((step = q.Step()) == SQLITE_ROW) out->push_back(ReadChild(q));
        return step == SQLITE_DONE ? kErrorSuccess : ErrorFromSqlite(step);
    }

    int32_t Find(int64_t parent, const std::string& fold, ChildEntry* entry, bool* found) override {
        Query q(store_.connection_[Sql::kChild]);
        int step = q.Bind(1, parent).Bind(2, fold).Step();
        *found = step == SQLITE_ROW;
        if (*found) *entry = ReadChild(q);
        return step == SQLITE_ROW || step == SQLITE_DONE ? kErrorSuccess : ErrorFromSqlite(step);
    }

    int32_t Locate(int64_t parent, const std::string& fold, uint32_t* before, ChildEntry* entry,
                   bool* found) override {
        ReadTransaction snapshot(store_.connection_.db());
        int32_t rc = KeyExists(parent);
        if (rc != kErrorSuccess) return rc;
        Query count(store_.connection_[Sql::kCountBefore]);
        int step = count.Bind(1, parent).Bind(2, fold).Step();
        if (step != SQLITE_ROW) return ErrorFromSqlite(step);
        *before = static_cast<uint32_t>(count.Int(0));
        return Find(parent, fold, entry, found);
    }

    int32_t KeyExists(int64_t id) override { return store_.KeyExists(id); }

private:
    RegistryStore& store_;
};

// One write call: a transaction of its own, undone unless committed, or a
// part of the caller's write group's transaction (begun by the group's
// first write). Inside a group a call undoes nothing: each of its
// statements changes nothing when it fails, and after its first change
// (Changed()) it runs only single-row writes and reads of rows that exist,
// which fail only with the whole transaction. A savepoint per call would
// copy every page the call touches into a journal of its own.
class RegistryStore::WriteScope {
public:
    explicit WriteScope(RegistryStore& store) : store_(store), grouped_(store.group_.Mine()) {}
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    ~WriteScope() {
        if (active_) Undo();
    }

    bool grouped() const { return grouped_; }
    // Where the change stamps owed to ancestors go: the group's, or none
    // (written at once).
    std::vector<TreeStamp>* owed() { return grouped_ ? store_.group_.call_owed() : nullptr; }

    int Begin() {
        int rc;
        if (grouped_) {
            if (!store_.group_.transaction_open()) {
                store_.EndRead();
                if ((rc = Run(store_.connection_[Sql::kBeginImmediate])) != SQLITE_OK) return rc;
                store_.group_.TransactionBegun();
            }
            store_.group_.CallBegun();
        } else if ((rc = Run(store_.connection_[Sql::kBeginImmediate])) != SQLITE_OK) {
            return rc;
        }
        active_ = true;
        return SQLITE_OK;
    }

    // The call's first change is made.
    void Changed() { changed_ = true; }

    // A change not grouped is announced before its commit (see doorbell.h)
    // and counted by the caller's Published(); a commit that fails is
    // counted at once.
    int Commit() {
        if (grouped_) {
            store_.group_.CallSucceeded();
        } else {
            if (changed_) store_.connection_.doorbell().Announce();
            if (const int rc = Run(store_.connection_[Sql::kCommit]); rc != SQLITE_OK) {
                if (changed_) store_.Count();
                return rc;
            }
        }
        active_ = false;
        return SQLITE_OK;
    }

private:
    void Undo() {
        Database& db = store_.connection_.db();
        if (!grouped_) {
            db.Exec("ROLLBACK");
            return;
        }
        // Some failures (I/O, a full disk) make SQLite give up the whole
        // transaction: the group is lost then, not only this call. So is it
        // when a call fails after a change, which only a store that is not
        // whole can make happen.
        if (!changed_ && !sqlite3_get_autocommit(db.get())) return;
        store_.GroupLost();
    }

    RegistryStore& store_;
    const bool grouped_;
    bool changed_ = false;
    bool active_ = false;
};

RegistryStore::RegistryStore(StoreFiles files) : connection_(std::move(files)) {
    root_ = std::make_shared<KeyObject>();
    root_->store = this;
    root_->id = kRootId;
    root_->is_root = true;
}

RegistryStore::~RegistryStore() = default;

int32_t RegistryStore::Ensure() {
    if (connection_.Forked()) {
        // The parent's connection, group and cursor positions are not this
        // process's.
        connection_.DropAfterFork();
        read_open_ = false;
        cursors_.StructureChanged();
        cache_.Clear();
        group_.Close();
    }
    if (!connection_.open()) {
        const int32_t rc = connection_.Ensure();
        if (rc != kErrorSuccess) return rc;
        ForgetSeen();
    }
    // Every call comes here before it reads the database.
    uint64_t count = 0;
    const bool known = connection_.doorbell().Read(&count);
    cache_.Check(known, count);
    // A change announced ends the reads' shared transaction (HoldRead), so
    // the next read sees the change.
    if (read_open_ && !(known && count == read_count_)) EndRead();
    count_known_ = known;
    count_ = count;
    return kErrorSuccess;
}

void RegistryStore::HoldRead() {
    // The database reads of this thread's group share one transaction
    // until its first write, while the count stands.
    if (read_open_ || !count_known_ || !group_.Mine() || group_.transaction_open()) return;
    if (Run(connection_[Sql::kBegin]) != SQLITE_OK) return;
    read_open_ = true;
    read_count_ = count_;
}

void RegistryStore::EndRead() {
    if (!read_open_) return;
    read_open_ = false;
    if (!sqlite3_get_autocommit(connection_.db().get())) Run(connection_[Sql::kCommit]);
}

int32_t RegistryStore::Usable(const KeyObject& key) const {
    if (key.closed) return kErrorInvalidHandle;
    if (key.losses_seen < losses_) {
        for (const LostIds& lost : lost_ids_) {
            if (lost.loss > key.losses_seen && key.id >= lost.ids.first && key.id <= lost.ids.last)
                return kErrorKeyDeleted;
        }
    }
    return kErrorSuccess;
}

int32_t RegistryStore::Admit(const KeyObject& key, uint32_t right, int32_t* state) {
    if (const int32_t rc = Usable(key)) return rc;
    *state = Ensure();
    if (*state > 0) return *state;
    if (!(Granted(key) & right)) return kErrorAccessDenied;
    return kErrorSuccess;
}

uint32_t RegistryStore::Granted(const KeyObject& key) const {
    if (key.is_root) return RootAccess(connection_.writable() && connection_.open());
    return key.access;
}

int32_t RegistryStore::KeyExists(int64_t id) {
    Query q(connection_[Sql::kKeyExists]);
    int rc = q.Bind(1, id).Step();
    if (rc == SQLITE_ROW) return kErrorSuccess;
    if (rc == SQLITE_DONE) return kErrorKeyDeleted;
    return ErrorFromSqlite(rc);
}

void RegistryStore::Published() {
    if (!group_.Mine()) Ring();
}

void RegistryStore::Ring() {
    Count();
    connection_.doorbell().Wake();
}

void RegistryStore::Count() {
    uint64_t before = 0;
    uint64_t after = 0;
    const bool alone = connection_.doorbell().Count(&before, &after);
    cache_.Rang(alone, before, after);
}

// ---- Write groups -------------------------------------------------------------

void RegistryStore::BeginGroup() {
    std::unique_lock lock(mutex_);
    group_.Enter(lock);
}

int32_t RegistryStore::EndGroup() {
    std::unique_lock lock(mutex_);
    if (!group_.Leave()) return kErrorSuccess;
    EndRead();
    bool counted = false;
    const int32_t rc = CommitGroup(&counted);
    group_.Close();
    lock.unlock();
    // A doorbell that could ring under the lock keeps its descriptor for
    // as long as the store lives: no lock needed to ring it.
    if (counted) connection_.doorbell().Wake();
    return rc;
}

int32_t RegistryStore::CommitGroup(bool* counted) {
    if (!group_.transaction_open()) return kErrorSuccess;
    // A key is mostly made together with its parents, so they have
    // consecutive ids: each run of consecutive keys owed the same stamps is
    // raised by one statement, whose statement journal costs less than a
    // statement per key. A key deleted since is passed over: no row, no
    // change.
    std::vector<std::pair<int64_t, WriteGroup::Owed>> owed(group_.owed().begin(), group_.owed().end());
    std::sort(owed.begin(), owed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t first = 0; first < owed.size();) {
        const WriteGroup::Owed& stamps = owed[first].second;
        size_t last = first;
        while (last + 1 < owed.size() && owed[last + 1].first == owed[last].first + 1 && owed[last + 1].second == stamps)
            ++last;
        Query raise(connection_[Sql::kRaiseTrees]);
        raise.Bind(1, owed[first].first).Bind(2, stamps.v).Bind(3, stamps.n).Bind(4, owed[last].first);
        if (const int step = raise.Run(); step != SQLITE_DONE) {
            GroupLost();
            return ErrorFromSqlite(step);
        }
        first = last + 1;
    }
    group_.ClearOwed();
    connection_.doorbell().Announce();
    int rc;
    for (int attempt = 0; ((rc = Run(connection_[Sql::kCommit])) & 0xff) == SQLITE_BUSY;)
        if (!BusyWait(nullptr, attempt++)) break;
    if (rc != SQLITE_OK) {
        GroupLost();
        return ErrorFromSqlite(rc);
    }
    group_.TransactionEnded();
    // Also when no call of the group changed anything: the ring has the
    // notifier look again at what it put off while the group was open.
    // Counted here, under the lock; the caller wakes the watchers.
    Count();
    *counted = connection_.doorbell().can_ring();
    return kErrorSuccess;
}

void RegistryStore::GroupLost() {
    // What the group wrote is gone, as after a crash, and nothing learnt
    // inside it can be trusted.
    Database& db = connection_.db();
    if (!sqlite3_get_autocommit(db.get())) db.Exec("ROLLBACK");
    read_open_ = false;
    stamps_.Clear();
    ForgetSeen();
    cursors_.StructureChanged();
    ++losses_;
    if (group_.created().first > 0) lost_ids_.push_back(LostIds{losses_, group_.created()});
    group_.Lost();
    cache_.Clear();
    // Counts a failed commit's announce; wakes this process's notifier.
    Ring();
}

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
    if (const StoreCache::Key* known = cache_.FindKey(parent.id, path))
        return make(known->id, known->parent_id, std::move(path));
    const bool parent_known = cache_.Exists(parent.id);
    if (folded.parts != 0 && parent_known) {
        // The subkey a walk of its parent just reported: known without a
        // read, below a key known to exist.
        if (cursors_.Walking(folded.holder())) {
            RefreshEpochs();
            int64_t holder = 0;
            if (const ChildEntry* reported = cursors_.Reported(folded.holder(), folded.last(), &holder))
                return make(reported->id, holder, std::move(path), true);
        }
    }
    HoldRead();
    if (folded.parts == 1 && parent_known) {
        // A child of a key known to exist: its parent is that key.
        Query q(connection_[Sql::kFindPathId]);
        int step = q.Bind(1, path).Step();
        if (step == SQLITE_ROW) {
            cache_.PutKey(path, q.Int(0), parent.id);
            return make(q.Int(0), parent.id, std::move(path));
        }
        if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    } else {
        Query q(connection_[Sql::kOpenLookup]);
        int step = q.Bind(1, parent.id).Bind(2, path).Step();
        if (step != SQLITE_ROW) return ErrorFromSqlite(step);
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
    if (step != SQLITE_OK) return ErrorFromSqlite(step);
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
            else if (step != SQLITE_DONE) return ErrorFromSqlite(step);
        }
        if (child == 0) {
            Query insert(connection_[Sql::kInsertKey]);
            insert.Bind(1, current).Bind(2, part).Bind(3, fold).Bind(4, child_path).Bind(5, now);
            if ((step = insert.Run()) != SQLITE_DONE) return ErrorFromSqlite(step);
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
    if ((step = txn.Commit()) != SQLITE_OK) return ErrorFromSqlite(step);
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
    if (step != SQLITE_OK) return ErrorFromSqlite(step);
    if ((rc = KeyExists(parent.id)) != kErrorSuccess) return rc;
    int64_t id = 0;
    int64_t owner = 0;
    {
        Query find(connection_[Sql::kFindPath]);
        step = find.Bind(1, path).Step();
        if (step == SQLITE_DONE) return kErrorFileNotFound;
        if (step != SQLITE_ROW) return ErrorFromSqlite(step);
        id = find.Int(0);
        owner = find.Int(1);
    }
    {
        Query children(connection_[Sql::kHasChild]);
        step = children.Bind(1, id).Step();
        if (step == SQLITE_ROW) return kErrorAccessDenied;
        if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    }
    if ((step = Query(connection_[Sql::kDeleteKeyValues]).Bind(1, id).Run()) != SQLITE_DONE)
        return ErrorFromSqlite(step);
    txn.Changed();
    if ((step = Query(connection_[Sql::kDeleteKey]).Bind(1, id).Run()) != SQLITE_DONE) return ErrorFromSqlite(step);
    Counters counters;
    if ((rc = WriteCounters(&counters)) != kErrorSuccess) return rc;
    if ((rc = stamps_.Stamp(owner, counters.seq, ChangeKind::kName, 0, txn.owed())) != kErrorSuccess) return rc;
    if ((step = txn.Commit()) != SQLITE_OK) return ErrorFromSqlite(step);
    Committed(counters, true, owner, ChangeKind::kName);
    // Rare, and it takes the key's values and every handle's path with it.
    cache_.Clear();

    stamps_.Forget(id);
    size_t slash = path.find_last_of('\\');
    cursors_.ChildDeleted(owner, slash == std::string::npos ? path : path.substr(slash + 1));
    Published();
    return kErrorSuccess;
}

// ---- Values -------------------------------------------------------------------

int32_t RegistryStore::QueryValue(KeyObject& key, std::string_view name, uint32_t* type, uint8_t* data,
                                  uint32_t* size) {
    std::lock_guard lock(mutex_);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeyQueryValue, &state)) return rc;
    if (state == kAbsentStore) return kErrorFileNotFound;

    auto answer = [&](uint32_t found_type, std::string_view bytes) {
        uint32_t needed = static_cast<uint32_t>(bytes.size());
        if (type) *type = found_type;
        if (data) {
            if (*size < needed) {
                *size = needed;
                return kErrorMoreData;
            }
            if (needed) std::memcpy(data, bytes.data(), needed);
        }
        if (size) *size = needed;
        return kErrorSuccess;
    };
    const std::string fold = Fold(name);
    if (const StoreCache::Value* known = cache_.FindValue(key.id, fold))
        return known->present ? answer(known->type, known->data) : kErrorFileNotFound;
    HoldRead();
    {
        Query q(connection_[Sql::kGetValue]);
        int step = q.Bind(1, key.id).Bind(2, fold).Step();
        if (step == SQLITE_ROW) {
            const uint32_t found_type = static_cast<uint32_t>(q.Int(0));
            if (!key.walked) cache_.PutValue(key.id, fold, true, found_type, q.Bytes(1));
            return answer(found_type, q.Bytes(1));
        }
        if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    }
    int32_t rc = KeyExists(key.id);
    if (rc != kErrorSuccess) return rc;
    if (!key.walked) cache_.PutValue(key.id, fold, false, 0, {});
    return kErrorFileNotFound;
}

int32_t RegistryStore::SetValue(KeyObject& key, std::string_view name, uint32_t type, std::string_view data) {
    std::unique_lock lock(mutex_);
    group_.AwaitTurn(lock);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeySetValue, &state)) return rc;
    // Larger than a row may hold: refused before anything is bound.
    if (data.size() > static_cast<size_t>(sqlite3_limit(connection_.db().get(), SQLITE_LIMIT_LENGTH, -1)))
        return kErrorNotEnoughMemory;

    WriteScope txn(*this);
    int step = txn.Begin();
    if (step != SQLITE_OK) return ErrorFromSqlite(step);
    Counters counters;
    int32_t rc = WriteCounters(&counters);
    if (rc != kErrorSuccess) return rc;
    // Replace, else add: each a single-row write (see ChangeStamps::Stamp)
    // that changes nothing when it fails. A value replaced keeps its name
    // and its place in the enumeration. The value comes before the stamps:
    // once it is written the key is known to exist, and stamping it can
    // fail only with the transaction.
    const std::string fold = Fold(name);  // bound without a copy: lives until the step
    step = Query(connection_[Sql::kUpdateValue]).Bind(1, key.id).Bind(2, fold).Bind(3, type).Bind(4, data).Run();
    if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    if (sqlite3_changes(connection_.db().get()) == 0) {
        if ((rc = KeyExists(key.id)) != kErrorSuccess) return rc;
        Query insert(connection_[Sql::kInsertValue]);
        insert.Bind(1, key.id).Bind(2, fold).Bind(3, name).Bind(4, counters.seq).Bind(5, type).Bind(6, data);
        if ((step = insert.Run()) != SQLITE_DONE) return ErrorFromSqlite(step);
    }
    txn.Changed();
    if ((rc = stamps_.Stamp(key.id, counters.seq, ChangeKind::kValue, NowFileTime(), txn.owed())) != kErrorSuccess)
        return rc;
    if ((step = txn.Commit()) != SQLITE_OK) return ErrorFromSqlite(step);
    Committed(counters, false, key.id, ChangeKind::kValue);
    cache_.PutValue(key.id, fold, true, type, data);
    cursors_.ChildValuesChanged(key.parent_id);
    Published();
    return kErrorSuccess;
}

int32_t RegistryStore::DeleteValue(KeyObject& key, std::string_view name) {
    std::unique_lock lock(mutex_);
    group_.AwaitTurn(lock);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeySetValue, &state)) return rc;

    // The value goes first, as in SetValue.
    WriteScope txn(*this);
    int step = txn.Begin();
    if (step != SQLITE_OK) return ErrorFromSqlite(step);
    const std::string fold = Fold(name);
    if ((step = Query(connection_[Sql::kDeleteValue]).Bind(1, key.id).Bind(2, fold).Run()) != SQLITE_DONE)
        return ErrorFromSqlite(step);
    if (sqlite3_changes(connection_.db().get()) == 0) {
        int32_t rc = KeyExists(key.id);
        return rc == kErrorSuccess ? kErrorFileNotFound : rc;
    }
    txn.Changed();
    Counters counters;
    int32_t rc = WriteCounters(&counters);
    if (rc != kErrorSuccess) return rc;
    if ((rc = stamps_.Stamp(key.id, counters.seq, ChangeKind::kValue, NowFileTime(), txn.owed())) != kErrorSuccess)
        return rc;
    if ((step = txn.Commit()) != SQLITE_OK) return ErrorFromSqlite(step);
    Committed(counters, false, key.id, ChangeKind::kValue);
    cache_.PutValue(key.id, fold, false, 0, {});
    cursors_.ChildValuesChanged(key.parent_id);
    Published();
    return kErrorSuccess;
}

int32_t RegistryStore::EnumValue(KeyObject& key, uint32_t index, char* name, uint32_t* name_length,
                                 uint32_t* type, uint8_t* data, uint32_t* data_size) {
    std::lock_guard lock(mutex_);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeyQueryValue, &state)) return rc;
    if (state == kAbsentStore) return kErrorNoMoreItems;

    HoldRead();
    {
        // Keys hold few values; the offset walk is cheaper than a cursor.
        Query q(connection_[Sql::kEnumValue]);
        int step = q.Bind(1, key.id).Bind(2, index).Step();
        if (step == SQLITE_ROW) {
            std::string_view bytes = q.Bytes(2);
            uint32_t needed = static_cast<uint32_t>(bytes.size());
            int32_t rc = CopyName(q.Bytes(0), name, name_length);
            if (type) *type = static_cast<uint32_t>(q.Int(1));
            if (data) {
                if (*data_size < needed) rc = kErrorMoreData;
                else if (rc == kErrorSuccess && needed) std::memcpy(data, bytes.data(), needed);
            }
            if (data_size) *data_size = needed;
            return rc;
        }
        if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    }
    int32_t rc = KeyExists(key.id);
    return rc == kErrorSuccess ? kErrorNoMoreItems : rc;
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
    Children children(*this);
    const ChildEntry* entry = nullptr;
    if (!key.cursor) key.cursor = std::make_unique<EnumCursor>();
    int32_t rc = cursors_.Step(*key.cursor, key.id, key.path, index, children, &entry);
    if (rc != kErrorSuccess) return rc;
    if ((rc = CopyName(entry->name, name, name_length)) != kErrorSuccess) return rc;
    if (last_write) *last_write = static_cast<uint64_t>(entry->last_write);
    return kErrorSuccess;
}

// ---- Change notification ------------------------------------------------------

bool RegistryStore::ChangeCount(uint64_t* count) { return connection_.doorbell().Read(count); }

std::string RegistryStore::Refusal() {
    std::lock_guard lock(mutex_);
    return connection_.refusal();
}

std::unique_lock<std::mutex> RegistryStore::LockForWatch() {
    // A commit holds the lock for tens of microseconds. Polling for that
    // long costs the watcher little; blocking would cost the committer the
    // wake of a sleeping thread as it unlocks, on a VM up to a third of a
    // small write. A holder that takes longer is waited for as usual.
    constexpr auto kPatience = std::chrono::microseconds(200);
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    do {
        std::this_thread::yield();
        if (lock.try_lock()) return lock;
    } while (std::chrono::steady_clock::now() < until);
    lock.lock();
    return lock;
}

int32_t RegistryStore::CheckNotifyAccess(KeyObject& key) {
    const auto lock = LockForWatch();
    int32_t state;
    if (const int32_t rc = Admit(key, kKeyNotify, &state)) return rc;
    if (state == kAbsentStore) return key.id == kRootId ? kErrorSuccess : kErrorKeyDeleted;
    if (cache_.Exists(key.id)) return kErrorSuccess;
    const int32_t rc = KeyExists(key.id);
    if (rc == kErrorSuccess) cache_.PutExisting(key.id);
    return rc;
}

int32_t RegistryStore::ReadStamps(const KeyObject& key, Stamps* out, StampView view) {
    const auto lock = LockForWatch();
    if (const int32_t rc = Usable(key)) return rc == kErrorInvalidHandle ? kErrorKeyDeleted : rc;
    const int64_t key_id = key.id;
    // This connection would read the open group's changes as made.
    if (view == StampView::kPublished && group_.Active() && group_.transaction_open()) return kStampsPending;
    int32_t state = Ensure();
    if (state > 0) return state;
    if (state == kAbsentStore) {
        *out = Stamps{};
        return key_id == kRootId ? kErrorSuccess : kErrorKeyDeleted;
    }
    // Inside an open group the stamps move without a ring.
    const bool settled = !group_.transaction_open();
    if (settled) {
        if (const Stamps* known = cache_.FindStamps(key_id)) {
            *out = *known;
            return kErrorSuccess;
        }
    }
    int32_t rc = stamps_.Read(key_id, out);
    if (rc != kErrorSuccess) return rc;
    if (settled) cache_.PutStamps(key_id, *out);
    else group_.AddOwed(key_id, out);
    return kErrorSuccess;
}

void RegistryStore::Forget(KeyObject& key) {
    std::lock_guard lock(mutex_);
    key.closed = true;
    if (key.cursor) cursors_.Forget(*key.cursor, key.id);
}

}  // namespace zc::posix
