// SPDX-License-Identifier: MIT
#include "platform/posix/store/registry_store.h"

#include <string>

#include "host/host.h"
#include "platform/posix/store/key_access.h"
#include "platform/posix/store/reg_names.h"
#include "platform/posix/store/store_clock.h"
#include "platform/posix/store/write_scope.h"

namespace zc::posix {

// ---- Values -------------------------------------------------------------------

namespace {

// A value read, into the caller's type, data and size as RegQueryValueEx
// fills them.
int32_t AnswerValue(uint32_t found_type, std::string_view bytes, uint32_t* type, uint8_t* data, uint32_t* size) {
    const uint32_t needed = static_cast<uint32_t>(bytes.size());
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
}

}  // namespace

int32_t RegistryStore::PeekValue(std::string_view subkey, std::string_view name, uint32_t* type, uint8_t* data,
                                 uint32_t* size) {
    FoldedPath folded;
    if (FoldKeyPath({}, subkey, &folded) != kErrorSuccess || folded.parts == 0) return kErrorNotSupported;
    const std::string fold = Fold(name);
    std::lock_guard lock(mutex_);
    // Not known, and so for the reader to ask under the mutex:
    // - after fork, the parent's knowledge, which may hold the writes of a
    //   group of the parent's that this process will never see committed;
    // - a store that may not be written, where a read under the mutex
    //   fails to open the key for all access;
    // - while a group of this process is open: its writes are known (and
    //   read by this process's calls) before their commit, which may fail.
    if (!connection_.open() || connection_.Forked() || !connection_.writable() || group_.Active())
        return kErrorNotSupported;
    // A change announced since the cache learnt the value, committed or
    // not yet, makes the cache forget it (store_cache.h).
    uint64_t count = 0;
    const bool known = connection_.doorbell().Read(&count);
    cache_.Check(known, count);
    const StoreCache::Key* key = cache_.FindKey(kRootId, folded.full);
    if (!key) return kErrorNotSupported;
    const StoreCache::Value* value = cache_.FindValue(key->id, fold);
    // An absent value is made by a reader under the mutex.
    if (!value || !value->present) return kErrorNotSupported;
    return AnswerValue(value->type, value->data, type, data, size);
}

int32_t RegistryStore::QueryValue(KeyObject& key, std::string_view name, uint32_t* type, uint8_t* data,
                                  uint32_t* size) {
    std::lock_guard lock(mutex_);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeyQueryValue, &state)) return rc;
    if (state == kAbsentStore) return kErrorFileNotFound;

    auto answer = [&](uint32_t found_type, std::string_view bytes) {
        return AnswerValue(found_type, bytes, type, data, size);
    };
    const std::string fold = Fold(name);
    // What a walk read ahead, if anything, is as new as what the cache
    // keeps: this process's writes replace both.
    const StoreCache::Value* known = key.walked ? cache_.FindWalked(key.id, fold) : nullptr;
    if (!known) known = cache_.FindValue(key.id, fold);
    if (!known && key.walked) known = ReadAhead(key, fold);
    if (known) return known->present ? answer(known->type, known->data) : kErrorFileNotFound;
    HoldRead();
    {
        Query q(connection_[Sql::kGetValue]);
        int step = q.Bind(1, key.id).Bind(2, fold).Step();
        if (step == SQLITE_ROW) {
            const uint32_t found_type = static_cast<uint32_t>(q.Int(0));
            if (!key.walked) cache_.PutValue(key.id, fold, true, found_type, q.Bytes(1));
            return answer(found_type, q.Bytes(1));
        }
        if (step != SQLITE_DONE) return connection_.Failed(step);
    }
    int32_t rc = KeyExists(key.id);
    if (rc != kErrorSuccess) return rc;
    if (!key.walked) cache_.PutValue(key.id, fold, false, 0, {});
    return kErrorFileNotFound;
}

const StoreCache::Value* RegistryStore::ReadAhead(const KeyObject& key, const std::string& fold) {
    if (!cache_.enabled()) return nullptr;
    // A walk opens each subkey as it reports it, and reads the same few
    // values of each: one statement reads a value for the subkeys ahead
    // instead of one for each. What it files is as new as the count this
    // call began with, like every read the cache keeps.
    cursors_.ValueRead(key.parent_id, key.id, fold);
    const std::string_view own = std::string_view(key.path).substr(key.path.rfind('\\') + 1);
    if (!cache_.InWindow(key.parent_id, own)) {
        std::string_view last;
        if (!cursors_.Ahead(key.parent_id, key.id, &last)) return nullptr;
        cache_.OpenWindow(key.parent_id, std::string(own), std::string(last));
    }
    if (cache_.ReadAheadOnce(fold)) return nullptr;
    HoldRead();
    Query q(connection_[Sql::kReadAhead]);
    q.Bind(1, key.parent_id).Bind(2, own).Bind(3, cache_.window_last()).Bind(4, fold);
    while (q.Step() == SQLITE_ROW) {
        const bool present = !q.IsNull(1);
        const std::string_view data = present ? q.Bytes(2) : std::string_view{};
        if (data.size() > StoreCache::kLargestValue) continue;  // read when asked
        if (!cache_.PutWalked(q.Int(0), fold, present, present ? static_cast<uint32_t>(q.Int(1)) : 0, data)) break;
    }
    // A failed step files no more; the read of its own reports the failure.
    return cache_.FindWalked(key.id, fold);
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
    if (step != SQLITE_OK) return connection_.Failed(step);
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
    if (step != SQLITE_DONE) return connection_.Failed(step);
    if (sqlite3_changes(connection_.db().get()) == 0) {
        if ((rc = KeyExists(key.id)) != kErrorSuccess) return rc;
        Query insert(connection_[Sql::kInsertValue]);
        insert.Bind(1, key.id).Bind(2, fold).Bind(3, name).Bind(4, counters.seq).Bind(5, type).Bind(6, data);
        if ((step = insert.Run()) != SQLITE_DONE) return connection_.Failed(step);
    }
    txn.Changed();
    if ((rc = stamps_.Stamp(key.id, counters.seq, ChangeKind::kValue, NowFileTime(), txn.owed())) != kErrorSuccess)
        return rc;
    if ((step = txn.Commit()) != SQLITE_OK) return connection_.Failed(step);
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
    if (step != SQLITE_OK) return connection_.Failed(step);
    const std::string fold = Fold(name);
    if ((step = Query(connection_[Sql::kDeleteValue]).Bind(1, key.id).Bind(2, fold).Run()) != SQLITE_DONE)
        return connection_.Failed(step);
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
    if ((step = txn.Commit()) != SQLITE_OK) return connection_.Failed(step);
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
        if (step != SQLITE_DONE) return connection_.Failed(step);
    }
    int32_t rc = KeyExists(key.id);
    return rc == kErrorSuccess ? kErrorNoMoreItems : rc;
}

}  // namespace zc::posix
