// SPDX-License-Identifier: MIT
// The connection of one registry root: finding or making its files,
// checking that the database is ours, the schema, the prepared statements,
// and starting over after fork. Not thread-safe: its store serialises it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix/store/checkpointer.h"
#include "platform/posix/store/doorbell.h"
#include "platform/posix/files/host_locations.h"
#include "platform/posix/store/sqlite_db.h"

namespace zc::posix {

inline constexpr int64_t kRootId = 1;

// The statements of the store, prepared once per connection.
enum class Sql : int {
    kFindPath,
    kFindPathId,
    kOpenLookup,
    kKeyExists,
    kInsertKey,
    kHasChild,
    kDeleteKeyValues,
    kDeleteKey,
    kParentOf,
    kStampValueSelf,
    kStampValueTree,
    kStampNameSelf,
    kStampNameTree,
    kGetValue,
    kUpdateValue,
    kInsertValue,
    kDeleteValue,
    kEnumValue,
    kChildrenFromStart,
    kChildrenAfter,
    kChildrenFromStartWith,
    kChildrenAfterWith,
    kChild,
    kCountBefore,
    kReadAhead,
    kStamps,
    kRootCounters,
    kRaiseTrees,
    kBegin,
    kBeginImmediate,
    kCommit,
    kCount,
};

class StoreConnection {
public:
    // Ensure(): no database, and none can be made (a store this process may
    // not create, or one nobody has written yet): an empty, read-only root.
    static constexpr int32_t kAbsent = -1;

    explicit StoreConnection(StoreFiles files);
    ~StoreConnection();
    StoreConnection(const StoreConnection&) = delete;
    StoreConnection& operator=(const StoreConnection&) = delete;

    const StoreFiles& files() const { return files_; }

    // Opens the database unless it is open: on first use, and in the child
    // of a fork once the parent's is dropped. 0 when open, kAbsent, or the
    // error every call gets (the store is denied or unusable).
    int32_t Ensure();
    // The connection is the parent's: the process forked since it opened.
    bool Forked() const;
    // Forgets the parent's connection without touching it; the next
    // Ensure() opens one of this process's own.
    void DropAfterFork();

    bool open() const { return state_ == State::kOpen; }
    bool writable() const { return writable_; }
    Database& db() { return db_; }
    const Statement& operator[](Sql id) const { return statements_[static_cast<int>(id)]; }
    Doorbell& doorbell() { return doorbell_; }
    // Why the last Ensure() refused the store as untrustworthy: a sentence
    // naming the directory or file; empty otherwise.
    const std::string& refusal() const { return refusal_; }
    // The host's code for rc, a failed SQLite call on this connection. A
    // failure of the system under it (I/O, a full disk, a file that could
    // not be opened) is kept, with what the system said, as failure():
    // "the store .../user.db could not be written: No space left on device".
    int32_t Failed(int rc);
    const std::string& failure() const { return failure_; }

private:
    enum class State { kUnopened, kOpen, kAbsent, kDenied, kBad };

    int32_t OpenDatabase();
    int32_t InitialiseSchema();
    int PrepareStatements();

    StoreFiles files_;
    State state_ = State::kUnopened;
    std::string refusal_;
    std::string failure_;
    bool writable_ = false;
    uint64_t fork_generation_ = 0;
    std::unique_ptr<Checkpointer> checkpointer_;  // before the connection: outlives it
    Database db_;
    std::unique_ptr<Statement[]> statements_;
    Doorbell doorbell_;
};

}  // namespace zc::posix
