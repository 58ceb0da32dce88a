// SPDX-License-Identifier: MIT
// What the registry store's calls share across its files: the scope of one
// write call, and the small helpers. registry_store.cpp holds the opening,
// the reads' transaction, write groups and change notification;
// registry_keys.cpp the keys and their enumeration; registry_values.cpp
// the values.
#pragma once

#include <cstring>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "platform/posix/store/registry_store.h"

namespace zc::posix {

inline constexpr int32_t kAbsentStore = StoreConnection::kAbsent;

// A transaction statement: SQLITE_OK or the error.
inline int Run(const Statement& statement) {
    const int rc = Query(statement).Run();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Copies a name into the caller's buffer of *length bytes: 234 with the
// length needed when it does not fit with its terminator.
inline int32_t CopyName(std::string_view name, char* buffer, uint32_t* length) {
    if (name.size() + 1 > *length) {
        *length = static_cast<uint32_t>(name.size());
        return kErrorMoreData;
    }
    if (!name.empty()) std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *length = static_cast<uint32_t>(name.size());
    return kErrorSuccess;
}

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

    // From the transaction's begin to its commit no other writer commits:
    // what the cache holds once the count is read again there is what the
    // transaction reads.
    int Begin() {
        int rc;
        if (grouped_) {
            if (!store_.group_.transaction_open()) {
                store_.EndRead();
                if ((rc = Run(store_.connection_[Sql::kBeginImmediate])) != SQLITE_OK) return rc;
                store_.group_.TransactionBegun();
                store_.NoteCount();
            }
            store_.group_.CallBegun();
        } else if ((rc = Run(store_.connection_[Sql::kBeginImmediate])) != SQLITE_OK) {
            return rc;
        } else {
            store_.NoteCount();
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

}  // namespace zc::posix
