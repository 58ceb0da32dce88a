// SPDX-License-Identifier: MIT
#include "platform/posix/store/registry_store.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "host/host.h"
#include "platform/posix/store/key_access.h"
#include "platform/posix/store/write_scope.h"

namespace zc::posix {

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
    return connection_.Failed(rc);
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
            return connection_.Failed(step);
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
        return connection_.Failed(rc);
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

void RegistryStore::ForkSafety::Prepare() {
    std::unique_lock lock(owner.mutex_);
    owner.group_.AwaitTurn(lock);
    lock.release();
}

// ---- Change notification ------------------------------------------------------

bool RegistryStore::ChangeCount(uint64_t* count) { return connection_.doorbell().Read(count); }

std::string RegistryStore::Failure() {
    std::lock_guard lock(mutex_);
    return connection_.refusal().empty() ? connection_.failure() : connection_.refusal();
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
