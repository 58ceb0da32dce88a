// SPDX-License-Identifier: MIT
#include "platform/posix/registry_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/posix/reg_names.h"

namespace zc::posix {

namespace {

constexpr int32_t kAbsentStore = -1;  // Ensure(): no database and none can be made
constexpr int64_t kRootId = 1;
constexpr int64_t kApplicationId = 0x5A435247;  // "ZCRG"
constexpr int64_t kSchemaVersion = 1;
constexpr size_t kPrefetch = 32;

// Access rights beyond the key-specific ones.
constexpr uint32_t kDelete = 0x00010000;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;
constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kWriteRights = kKeySetValue | kKeyCreateSubKey | kKeyCreateLink | kDelete | kWriteDac | kWriteOwner;

// What a handle gets for the access asked: generic rights mapped as for keys,
// MAXIMUM_ALLOWED as everything the store lets this process do. A store the
// process cannot write refuses every right that would change it.
int32_t GrantAccess(uint32_t requested, bool writable, uint32_t* granted) {
    uint32_t mask = requested & kKeyAllAccess;
    if (requested & (kGenericRead | kGenericExecute)) mask |= kKeyRead;
    if (requested & kGenericWrite) mask |= kKeyWrite;
    if (requested & kGenericAll) mask |= kKeyAllAccess;
    if (!writable && (mask & kWriteRights)) return kErrorAccessDenied;
    if (requested & kMaximumAllowed) mask |= writable ? kKeyAllAccess : kKeyRead;
    *granted = mask;
    return kErrorSuccess;
}

int64_t NowFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100 + 116444736000000000LL;
}

// Switching a new database to WAL takes its write lock while holding its read
// lock, which SQLite refuses at once, without the busy handler, while another
// connection does the same: the first starts of several processes on a new
// store. So the switch itself is retried.
int EnableWal(Database& db) {
    int rc;
    for (int attempt = 0; ((rc = db.Exec("PRAGMA journal_mode=WAL")) & 0xff) == SQLITE_BUSY;)
        if (!BusyWait(nullptr, attempt++)) break;
    return rc;
}

// Creates path with exactly mode unless it exists. False when it neither
// exists nor can be made.
bool CreateFileWithMode(const std::string& path, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        fchmod(fd, mode);
        close(fd);
        return true;
    }
    return errno == EEXIST;
}

// The root is the row with id 1 and parent 0; names are compared by fold,
// their upper-case form, and a key is found by the folds of its path.
constexpr char kSchema[] =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " path BLOB NOT NULL UNIQUE,"
    " last_write INTEGER NOT NULL,"
    " vself INTEGER NOT NULL DEFAULT 0,"
    " vtree INTEGER NOT NULL DEFAULT 0,"
    " nself INTEGER NOT NULL DEFAULT 0,"
    " ntree INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX keys_by_parent ON keys(parent, fold);"
    "CREATE TABLE vals("
    " key INTEGER NOT NULL,"
    " fold BLOB NOT NULL,"
    " name BLOB NOT NULL,"
    " ord INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "CREATE INDEX vals_by_order ON vals(key, ord);";

constexpr const char* kStatementSql[] = {
    // kFindPath
    "SELECT id, parent FROM keys WHERE path = ?1",
    // kOpenLookup: does the parent still exist, and the key at the path
    "SELECT p.id IS NOT NULL, k.id, k.parent FROM (SELECT ?1 AS pid, ?2 AS pth) a"
    " LEFT JOIN keys p ON p.id = a.pid LEFT JOIN keys k ON k.path = a.pth",
    // kKeyExists
    "SELECT 1 FROM keys WHERE id = ?1",
    // kInsertKey
    "INSERT INTO keys(parent, name, fold, path, last_write) VALUES (?1, ?2, ?3, ?4, ?5)",
    // kHasChild
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    // kDeleteKeyValues
    "DELETE FROM vals WHERE key = ?1",
    // kDeleteKey
    "DELETE FROM keys WHERE id = ?1",
    // kParentOf
    "SELECT parent FROM keys WHERE id = ?1",
    // kStampValueSelf
    "UPDATE keys SET vself = ?2, vtree = ?2, last_write = ?3 WHERE id = ?1",
    // kStampValueTree
    "UPDATE keys SET vtree = ?2 WHERE id = ?1",
    // kStampNameSelf
    "UPDATE keys SET nself = ?2, ntree = ?2 WHERE id = ?1",
    // kStampNameTree
    "UPDATE keys SET ntree = ?2 WHERE id = ?1",
    // kGetValue
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    // kUpdateValue
    "UPDATE vals SET type = ?3, data = ?4 WHERE key = ?1 AND fold = ?2",
    // kInsertValue
    "INSERT INTO vals(key, fold, name, ord, type, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    // kDeleteValue
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    // kEnumValue
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY ord LIMIT 1 OFFSET ?2",
    // kChildrenFromStart
    "SELECT name, fold, last_write FROM keys WHERE parent = ?1 ORDER BY fold LIMIT ?2 OFFSET ?3",
    // kChildrenAfter
    "SELECT name, fold, last_write FROM keys WHERE parent = ?1 AND fold > ?4 ORDER BY fold LIMIT ?2 OFFSET ?3",
    // kChild
    "SELECT name, fold, last_write FROM keys WHERE parent = ?1 AND fold = ?2",
    // kCountBefore
    "SELECT count(*) FROM keys WHERE parent = ?1 AND fold < ?2",
    // kStamps
    "SELECT vself, vtree, nself, ntree FROM keys WHERE id = ?1",
    // kRootCounters: every change stamps the root, so its stamps are the
    // root's sequence (the larger) and the number of its last subkey change.
    "SELECT max(vtree, ntree), ntree FROM keys WHERE id = 1",
    // kSavepoint, kRelease, kRollbackTo: one call inside a write group
    "SAVEPOINT call",
    "RELEASE call",
    "ROLLBACK TO call",
    // kRaiseTrees: the subtree stamps a write group owes a key
    "UPDATE keys SET vtree = max(vtree, ?2), ntree = max(ntree, ?3) WHERE id = ?1",
};

constexpr int kStatementCount = sizeof(kStatementSql) / sizeof(kStatementSql[0]);

ChildEntry ReadChild(const Query& q) {
    ChildEntry entry;
    entry.name = std::string(q.Bytes(0));
    entry.fold = std::string(q.Bytes(1));
    entry.last_write = q.Int(2);
    return entry;
}

}  // namespace

enum RegistryStore::StatementId : int {
    kFindPath,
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
    kChild,
    kCountBefore,
    kStamps,
    kRootCounters,
    kSavepoint,
    kRelease,
    kRollbackTo,
    kRaiseTrees,
};

// One write call: a transaction of its own, or, inside the caller's write
// group, a savepoint in the group's transaction (begun by the group's first
// write). Undone unless committed.
class RegistryStore::WriteScope {
public:
    explicit WriteScope(RegistryStore& store) : store_(store), grouped_(store.Grouped()) {}
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    ~WriteScope() {
        if (active_) Undo();
    }

    bool grouped() const { return grouped_; }

    int Begin() {
        int rc;
        if (grouped_) {
            if (!store_.group_.open) {
                if ((rc = store_.db_.Exec("BEGIN IMMEDIATE")) != SQLITE_OK) return rc;
                store_.group_.open = true;
            }
            if ((rc = Query(store_.S(kSavepoint)).Run()) != SQLITE_DONE) return rc;
            store_.call_trees_.clear();
        } else if ((rc = store_.db_.Exec("BEGIN IMMEDIATE")) != SQLITE_OK) {
            return rc;
        }
        active_ = true;
        return SQLITE_OK;
    }

    int Commit() {
        int rc = grouped_ ? Query(store_.S(kRelease)).Run() : store_.db_.Exec("COMMIT");
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
        if (rc != SQLITE_OK) return rc;
        active_ = false;
        if (grouped_) {
            for (const TreeStamp& stamp : store_.call_trees_) {
                TreeStamps& owed = store_.group_.trees[stamp.key];
                int64_t& field = stamp.value ? owed.v : owed.n;
                field = std::max(field, stamp.seq);
            }
            store_.call_trees_.clear();
        }
        return rc;
    }

private:
    void Undo() {
        if (!grouped_) {
            store_.db_.Exec("ROLLBACK");
            return;
        }
        // Some failures (I/O, a full disk) make SQLite give up the whole
        // transaction: the group is lost then, not only this call.
        sqlite3* db = store_.db_.get();
        if (!sqlite3_get_autocommit(db) && Query(store_.S(kRollbackTo)).Run() == SQLITE_DONE &&
            Query(store_.S(kRelease)).Run() == SQLITE_DONE)
            return;
        store_.GroupLost();
    }

    RegistryStore& store_;
    const bool grouped_;
    bool active_ = false;
};

RegistryStore::RegistryStore(StoreFiles files)
    : files_(std::move(files)), checkpointer_(std::make_unique<Checkpointer>(files_.database)) {
    root_ = std::make_shared<KeyObject>();
    root_->store = this;
    root_->id = kRootId;
    root_->is_root = true;
}

RegistryStore::~RegistryStore() {
    if (fork_generation_ != ForkGeneration()) {
        DropConnection();
        return;
    }
    statements_.reset();
    db_.Close();
    if (bell_fd_ >= 0) close(bell_fd_);
}

const Statement& RegistryStore::S(StatementId id) const { return statements_[id]; }

void RegistryStore::DropConnection() {
    if (statements_) AbandonAfterFork(statements_.release());
    if (db_) {
        AbandonAfterFork(db_.get());
        db_.Abandon();
    }
    if (bell_fd_ >= 0) close(bell_fd_);
    bell_fd_ = -1;
    state_ = State::kUnopened;
    seen_bell_ = seen_seq_ = seen_structure_ = -1;
    ++structure_epoch_;
    group_ = Group{};  // its transaction went with the connection
    group_ended_.notify_all();
}

int32_t RegistryStore::Ensure() {
    if (state_ == State::kOpen && fork_generation_ == ForkGeneration()) return kErrorSuccess;
    if (state_ == State::kOpen) DropConnection();
    return OpenDatabase();
}

int32_t RegistryStore::OpenDatabase() {
    fork_generation_ = ForkGeneration();
    writable_ = false;
    const char* path = files_.database.c_str();

    struct stat st {};
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) {
            state_ = errno == EACCES ? State::kDenied : State::kBad;
            return state_ == State::kDenied ? kErrorAccessDenied : kErrorBadDatabase;
        }
        // The doorbell comes first, so that a reader who finds the
        // database also finds the file to watch.
        if (!MakeDirectories(files_.directory, files_.directory_mode) ||
            !CreateFileWithMode(files_.bell, files_.file_mode) ||
            !CreateFileWithMode(files_.database, files_.file_mode)) {
            state_ = State::kAbsent;
            return kAbsentStore;
        }
        if (stat(path, &st) != 0) {
            state_ = State::kAbsent;
            return kAbsentStore;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        state_ = State::kBad;
        return kErrorBadDatabase;
    }
    if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) {
        writable_ = true;
    } else if (faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0) {
        state_ = State::kDenied;
        return kErrorAccessDenied;
    } else if (st.st_size == 0) {
        state_ = State::kAbsent;  // made by someone who has not written it yet
        return kAbsentStore;
    }

    if (bell_fd_ < 0) {
        if (writable_) CreateFileWithMode(files_.bell, files_.file_mode);
        bell_fd_ = open(files_.bell.c_str(), (writable_ ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    }

    auto fail = [this](int rc) {
        statements_.reset();
        db_.Close();
        state_ = State::kBad;
        int32_t code = ErrorFromSqlite(rc);
        return code == kErrorSuccess ? kErrorBadDatabase : code;
    };

    int rc = db_.Open(files_.database, !writable_);
    if (rc != SQLITE_OK) return fail(rc);

    // Nothing is written before the file is known to be ours: a foreign or
    // damaged file stays exactly as it is. The header is read in one
    // snapshot: another process may be making the store at this moment.
    struct Header {
        int64_t application_id = 0;
        int64_t tables = 0;
        int64_t version = 0;
    } header;
    auto read_header = [&] {
        ReadTransaction snapshot(db_);
        int step = db_.QueryInt("PRAGMA application_id", &header.application_id);
        if (step == SQLITE_OK) step = db_.QueryInt("SELECT count(*) FROM sqlite_schema", &header.tables);
        if (step == SQLITE_OK) step = db_.QueryInt("PRAGMA user_version", &header.version);
        return step;
    };
    if ((rc = read_header()) != SQLITE_OK) return fail(rc);
    if (header.tables == 0 && header.application_id == 0) {
        if (!writable_) {
            db_.Close();
            state_ = State::kAbsent;
            return kAbsentStore;
        }
        int32_t code = InitialiseSchema();
        if (code != kErrorSuccess) {
            statements_.reset();
            db_.Close();
            state_ = State::kBad;
            return code;
        }
        if ((rc = read_header()) != SQLITE_OK) return fail(rc);
    }
    if (header.application_id != kApplicationId || header.version != kSchemaVersion) return fail(SQLITE_NOTADB);

    if (writable_) {
        if ((rc = EnableWal(db_)) != SQLITE_OK) return fail(rc);
        // Keep -wal and -shm when the last writer closes: a process that may
        // only read the store cannot make them, and cannot open it without.
        int persist = 1;
        sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        checkpointer_->Attach(db_.get());
    }
    if ((rc = db_.Exec("PRAGMA synchronous=NORMAL")) != SQLITE_OK) return fail(rc);
    if ((rc = PrepareStatements()) != SQLITE_OK) return fail(rc);

    seen_bell_ = seen_seq_ = seen_structure_ = -1;
    state_ = State::kOpen;
    return kErrorSuccess;
}

int32_t RegistryStore::InitialiseSchema() {
    int rc = EnableWal(db_);
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
    WriteTransaction txn(db_);
    if ((rc = txn.Begin()) != SQLITE_OK) return ErrorFromSqlite(rc);
    // Another process may have made it while this one waited for the lock.
    int64_t tables = 0;
    if ((rc = db_.QueryInt("SELECT count(*) FROM sqlite_schema", &tables)) != SQLITE_OK) return ErrorFromSqlite(rc);
    if (tables == 0) {
        std::string sql = kSchema;
        sql += "INSERT INTO keys(id, parent, name, fold, path, last_write) VALUES(1, 0, x'', x'', x'', " +
               std::to_string(NowFileTime()) + ");";
        sql += "PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
        sql += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
        if ((rc = db_.Exec(sql.c_str())) != SQLITE_OK) return ErrorFromSqlite(rc);
    }
    return ErrorFromSqlite(txn.Commit());
}

int RegistryStore::PrepareStatements() {
    statements_ = std::make_unique<Statement[]>(kStatementCount);
    for (int i = 0; i < kStatementCount; ++i) {
        int rc = statements_[i].Prepare(db_.get(), kStatementSql[i]);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

int32_t RegistryStore::Admit(const KeyObject& key, uint32_t right, int32_t* state) {
    if (key.closed) return kErrorInvalidHandle;
    *state = Ensure();
    if (*state > 0) return *state;
    if (!(Granted(key) & right)) return kErrorAccessDenied;
    return kErrorSuccess;
}

uint32_t RegistryStore::Granted(const KeyObject& key) const {
    if (key.is_root) return writable_ && state_ == State::kOpen ? kKeyAllAccess : kKeyRead;
    return key.access;
}

int32_t RegistryStore::KeyExists(int64_t id) {
    Query q(S(kKeyExists));
    int rc = q.Bind(1, id).Step();
    if (rc == SQLITE_ROW) return kErrorSuccess;
    if (rc == SQLITE_DONE) return kErrorKeyDeleted;
    return ErrorFromSqlite(rc);
}

int32_t RegistryStore::NextSeq(Counters* counters) {
    Query q(S(kRootCounters));
    int rc = q.Step();
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
    counters->before_seq = q.Int(0);
    counters->before_structure = q.Int(1);
    counters->seq = counters->before_seq + 1;
    return kErrorSuccess;
}

// Every write is a series of single-row statements: SQLite keeps a
// statement journal for a statement that may change several rows inside a
// transaction, and allocating and freeing it on every write costs more than
// the write itself. Inside a write group the ancestors below the root are
// only owed their stamps, which the commit writes (TreeStamps).
int32_t RegistryStore::Stamp(int64_t id, int64_t seq, StatementId self, StatementId tree, int64_t now) {
    {
        Query q(S(self));
        q.Bind(1, id).Bind(2, seq);
        if (self == kStampValueSelf) q.Bind(3, now);
        int step = q.Run();
        if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    }
    if (sqlite3_changes(db_.get()) == 0) return kErrorKeyDeleted;
    const std::vector<int64_t>* chain = nullptr;
    int32_t rc = Ancestors(id, &chain);
    if (rc != kErrorSuccess) return rc;
    const bool owed = Grouped();
    for (int64_t ancestor : *chain) {
        if (owed && ancestor != kRootId) {
            call_trees_.push_back(TreeStamp{ancestor, tree == kStampValueTree, seq});
            continue;
        }
        int step = Query(S(tree)).Bind(1, ancestor).Bind(2, seq).Run();
        if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    }
    return kErrorSuccess;
}

int32_t RegistryStore::Ancestors(int64_t id, const std::vector<int64_t>** out) {
    // A key never moves and its ancestors outlive it, so the chain of a key
    // id holds for as long as the key exists; ids are never reused.
    auto found = ancestors_.find(id);
    if (found != ancestors_.end()) {
        *out = &found->second;
        return kErrorSuccess;
    }
    if (ancestors_.size() >= 4096) ancestors_.clear();
    std::vector<int64_t> chain;
    for (int64_t current = id;;) {
        Query q(S(kParentOf));
        int step = q.Bind(1, current).Step();
        if (step == SQLITE_DONE) return kErrorKeyDeleted;
        if (step != SQLITE_ROW) return ErrorFromSqlite(step);
        current = q.Int(0);
        if (current == 0) break;
        chain.push_back(current);
    }
    *out = &ancestors_.emplace(id, std::move(chain)).first->second;
    return kErrorSuccess;
}

void RegistryStore::Ring(int64_t seq) {
    // The doorbell holds the sequence number of the last change announced:
    // the write wakes the watchers, the number tells the cursors.
    if (bell_fd_ >= 0 && writable_) {
        [[maybe_unused]] ssize_t ignored = pwrite(bell_fd_, &seq, sizeof seq, 0);
    }
}

void RegistryStore::Published(int64_t seq) {
    if (Grouped()) group_.seq = seq;
    else Ring(seq);
}

// ---- Write groups -------------------------------------------------------------

bool RegistryStore::Grouped() const {
    return group_.depth > 0 && group_.owner == std::this_thread::get_id() &&
           group_.fork_generation == ForkGeneration();
}

void RegistryStore::AwaitOwnTurn(std::unique_lock<std::mutex>& lock) {
    // A group begun before a fork belongs to the parent: its thread and its
    // transaction are not in this process.
    if (group_.depth > 0 && group_.fork_generation != ForkGeneration()) group_ = Group{};
    group_ended_.wait(lock, [this] { return group_.depth == 0 || group_.owner == std::this_thread::get_id(); });
}

void RegistryStore::BeginGroup() {
    std::unique_lock lock(mutex_);
    if (Grouped()) {
        ++group_.depth;
        return;
    }
    AwaitOwnTurn(lock);
    group_.owner = std::this_thread::get_id();
    group_.depth = 1;
    group_.fork_generation = ForkGeneration();
}

void RegistryStore::EndGroup() {
    std::unique_lock lock(mutex_);
    if (!Grouped() || --group_.depth > 0) return;
    CommitGroup();
    group_ = Group{};
    lock.unlock();
    group_ended_.notify_all();
}

void RegistryStore::CommitGroup() {
    if (!group_.open) return;
    for (const auto& [key, owed] : group_.trees) {
        // A key deleted since is passed over: no row, no change.
        if (Query(S(kRaiseTrees)).Bind(1, key).Bind(2, owed.v).Bind(3, owed.n).Run() != SQLITE_DONE) {
            GroupLost();
            return;
        }
    }
    group_.trees.clear();
    int rc;
    for (int attempt = 0; ((rc = db_.Exec("COMMIT")) & 0xff) == SQLITE_BUSY;)
        if (!BusyWait(nullptr, attempt++)) break;
    if (rc != SQLITE_OK) {
        GroupLost();
        return;
    }
    group_.open = false;
    int64_t seq = group_.seq;
    if (seq == 0) {
        // No call of the group changed anything; the ring still has the
        // notifier look again at what it put off while the group was open.
        Query q(S(kRootCounters));
        seq = q.Step() == SQLITE_ROW ? q.Int(0) : 0;
    }
    Ring(seq);
}

void RegistryStore::GroupLost() {
    // What the group wrote is gone, as after a crash, and nothing learnt
    // inside it can be trusted.
    if (!sqlite3_get_autocommit(db_.get())) db_.Exec("ROLLBACK");
    group_.open = false;
    group_.seq = 0;
    group_.trees.clear();
    call_trees_.clear();
    ancestors_.clear();
    seen_bell_ = seen_seq_ = seen_structure_ = -1;
    ++structure_epoch_;
    // Handles to keys the group made must find them gone, never a later
    // key given the same id: the id counter moves past them.
    if (group_.newest_key > 0) {
        const std::string sql = "UPDATE sqlite_sequence SET seq = max(seq, " + std::to_string(group_.newest_key) +
                                ") WHERE name = 'keys'";
        WriteTransaction txn(db_);
        if (txn.Begin() == SQLITE_OK && db_.Exec(sql.c_str()) == SQLITE_OK) txn.Commit();
        group_.newest_key = 0;
    }
    Query q(S(kRootCounters));
    if (q.Step() == SQLITE_ROW) Ring(q.Int(0));
}

int32_t RegistryStore::Open(KeyObject& parent, std::string_view subkey, uint32_t access, bool create,
                            std::shared_ptr<KeyObject>* out) {
    std::vector<std::string_view> parts;
    int32_t rc = SplitKeyPath(subkey, &parts);
    if (rc != kErrorSuccess) return rc;

    std::unique_lock lock(mutex_);
    if (create) AwaitOwnTurn(lock);
    if (parent.closed) return kErrorInvalidHandle;
    int32_t state = Ensure();
    if (state > 0) return state;
    bool absent = state == kAbsentStore;
    uint32_t granted = 0;
    if ((rc = GrantAccess(access, writable_ && !absent, &granted)) != kErrorSuccess) return rc;

    auto make = [&](int64_t id, int64_t parent_id, std::string path) {
        auto key = std::make_shared<KeyObject>();
        key->store = this;
        key->id = id;
        key->parent_id = parent_id;
        key->path = std::move(path);
        key->access = granted;
        key->is_root = false;
        *out = std::move(key);
        return kErrorSuccess;
    };

    if (absent) {
        if (!parts.empty()) return create ? kErrorAccessDenied : kErrorFileNotFound;
        return make(parent.id, parent.parent_id, parent.path);
    }

    std::string path = parent.path;
    for (std::string_view part : parts) path = ChildPath(path, Fold(part));
    {
        Query q(S(kOpenLookup));
        int step = q.Bind(1, parent.id).Bind(2, path).Step();
        if (step != SQLITE_ROW) return ErrorFromSqlite(step);
        if (q.Int(0) == 0) return kErrorKeyDeleted;
        if (!q.IsNull(1)) return make(q.Int(1), q.Int(2), std::move(path));
    }
    if (!create) return kErrorFileNotFound;
    if (!writable_) return kErrorAccessDenied;

    WriteScope txn(*this);
    int step = txn.Begin();
    if (step != SQLITE_OK) return ErrorFromSqlite(step);
    if ((rc = KeyExists(parent.id)) != kErrorSuccess) return rc;

    struct Created {
        int64_t parent;
        ChildEntry entry;
    };
    std::vector<Created> created;
    int64_t newest = 0;
    int64_t now = NowFileTime();
    int64_t current = parent.id;
    int64_t current_parent = parent.parent_id;
    std::string current_path = parent.path;
    for (std::string_view part : parts) {
        std::string fold = Fold(part);
        std::string child_path = ChildPath(current_path, fold);
        int64_t child = 0;
        {
            Query find(S(kFindPath));
            step = find.Bind(1, child_path).Step();
            if (step == SQLITE_ROW) child = find.Int(0);
            else if (step != SQLITE_DONE) return ErrorFromSqlite(step);
        }
        if (child == 0) {
            Query insert(S(kInsertKey));
            insert.Bind(1, current).Bind(2, part).Bind(3, fold).Bind(4, child_path).Bind(5, now);
            if ((step = insert.Run()) != SQLITE_DONE) return ErrorFromSqlite(step);
            child = sqlite3_last_insert_rowid(db_.get());
            created.push_back({current, ChildEntry{std::string(part), fold, now}});
            newest = child;
        }
        current_parent = current;
        current = child;
        current_path = std::move(child_path);
    }
    Counters counters;
    if (!created.empty()) {
        if ((rc = NextSeq(&counters)) != kErrorSuccess) return rc;
        if ((rc = Stamp(created.front().parent, counters.seq, kStampNameSelf, kStampNameTree, 0)) != kErrorSuccess)
            return rc;
    }
    if ((step = txn.Commit()) != SQLITE_OK) return ErrorFromSqlite(step);
    if (!created.empty()) {
        Committed(counters, true);
        for (const Created& c : created) ChildCreated(c.parent, c.entry);
        if (txn.grouped()) group_.newest_key = std::max(group_.newest_key, newest);
        Published(counters.seq);
    }
    return make(current, current_parent, std::move(current_path));
}

int32_t RegistryStore::DeleteKey(KeyObject& parent, std::string_view subkey) {
    std::vector<std::string_view> parts;
    int32_t rc = SplitKeyPath(subkey, &parts);
    if (rc != kErrorSuccess) return rc;

    std::unique_lock lock(mutex_);
    AwaitOwnTurn(lock);
    if (parent.closed) return kErrorInvalidHandle;
    int32_t state = Ensure();
    if (state > 0) return state;
    if (state == kAbsentStore || !writable_) return kErrorAccessDenied;
    if (parts.empty() && parent.is_root) return kErrorAccessDenied;

    std::string path = parent.path;
    for (std::string_view part : parts) path = ChildPath(path, Fold(part));

    WriteScope txn(*this);
    int step = txn.Begin();
    if (step != SQLITE_OK) return ErrorFromSqlite(step);
    if ((rc = KeyExists(parent.id)) != kErrorSuccess) return rc;
    int64_t id = 0;
    int64_t owner = 0;
    {
        Query find(S(kFindPath));
        step = find.Bind(1, path).Step();
        if (step == SQLITE_DONE) return kErrorFileNotFound;
        if (step != SQLITE_ROW) return ErrorFromSqlite(step);
        id = find.Int(0);
        owner = find.Int(1);
    }
    {
        Query children(S(kHasChild));
        step = children.Bind(1, id).Step();
        if (step == SQLITE_ROW) return kErrorAccessDenied;
        if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    }
    if ((step = Query(S(kDeleteKeyValues)).Bind(1, id).Run()) != SQLITE_DONE) return ErrorFromSqlite(step);
    if ((step = Query(S(kDeleteKey)).Bind(1, id).Run()) != SQLITE_DONE) return ErrorFromSqlite(step);
    Counters counters;
    if ((rc = NextSeq(&counters)) != kErrorSuccess) return rc;
    if ((rc = Stamp(owner, counters.seq, kStampNameSelf, kStampNameTree, 0)) != kErrorSuccess) return rc;
    if ((step = txn.Commit()) != SQLITE_OK) return ErrorFromSqlite(step);
    Committed(counters, true);

    ancestors_.erase(id);
    size_t slash = path.find_last_of('\\');
    ChildDeleted(owner, slash == std::string::npos ? path : path.substr(slash + 1));
    Published(counters.seq);
    return kErrorSuccess;
}

int32_t RegistryStore::QueryValue(KeyObject& key, std::string_view name, uint32_t* type, uint8_t* data,
                                  uint32_t* size) {
    std::lock_guard lock(mutex_);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeyQueryValue, &state)) return rc;
    if (state == kAbsentStore) return kErrorFileNotFound;

    {
        const std::string fold = Fold(name);
        Query q(S(kGetValue));
        int step = q.Bind(1, key.id).Bind(2, fold).Step();
        if (step == SQLITE_ROW) {
            std::string_view bytes = q.Bytes(1);
            uint32_t needed = static_cast<uint32_t>(bytes.size());
            if (type) *type = static_cast<uint32_t>(q.Int(0));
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
        if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    }
    int32_t rc = KeyExists(key.id);
    return rc == kErrorSuccess ? kErrorFileNotFound : rc;
}

int32_t RegistryStore::SetValue(KeyObject& key, std::string_view name, uint32_t type, std::string_view data) {
    std::unique_lock lock(mutex_);
    AwaitOwnTurn(lock);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeySetValue, &state)) return rc;
    // Larger than a row may hold: refused before anything is bound.
    if (data.size() > static_cast<size_t>(sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, -1)))
        return kErrorNotEnoughMemory;

    WriteScope txn(*this);
    int step = txn.Begin();
    if (step != SQLITE_OK) return ErrorFromSqlite(step);
    Counters counters;
    int32_t rc = NextSeq(&counters);
    if (rc != kErrorSuccess) return rc;
    if ((rc = Stamp(key.id, counters.seq, kStampValueSelf, kStampValueTree, NowFileTime())) != kErrorSuccess)
        return rc;
    // Replace, else add: each a single-row write (see Stamp). A value
    // replaced keeps its name and its place in the enumeration.
    const std::string fold = Fold(name);  // bound without a copy: lives until the step
    step = Query(S(kUpdateValue)).Bind(1, key.id).Bind(2, fold).Bind(3, type).Bind(4, data).Run();
    if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    if (sqlite3_changes(db_.get()) == 0) {
        Query insert(S(kInsertValue));
        insert.Bind(1, key.id).Bind(2, fold).Bind(3, name).Bind(4, counters.seq).Bind(5, type).Bind(6, data);
        if ((step = insert.Run()) != SQLITE_DONE) return ErrorFromSqlite(step);
    }
    if ((step = txn.Commit()) != SQLITE_OK) return ErrorFromSqlite(step);
    Committed(counters, false);
    ChildValuesChanged(key.parent_id);
    Published(counters.seq);
    return kErrorSuccess;
}

int32_t RegistryStore::DeleteValue(KeyObject& key, std::string_view name) {
    std::unique_lock lock(mutex_);
    AwaitOwnTurn(lock);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeySetValue, &state)) return rc;

    WriteScope txn(*this);
    int step = txn.Begin();
    if (step != SQLITE_OK) return ErrorFromSqlite(step);
    const std::string fold = Fold(name);
    if ((step = Query(S(kDeleteValue)).Bind(1, key.id).Bind(2, fold).Run()) != SQLITE_DONE)
        return ErrorFromSqlite(step);
    if (sqlite3_changes(db_.get()) == 0) {
        int32_t rc = KeyExists(key.id);
        return rc == kErrorSuccess ? kErrorFileNotFound : rc;
    }
    Counters counters;
    int32_t rc = NextSeq(&counters);
    if (rc != kErrorSuccess) return rc;
    if ((rc = Stamp(key.id, counters.seq, kStampValueSelf, kStampValueTree, NowFileTime())) != kErrorSuccess)
        return rc;
    if ((step = txn.Commit()) != SQLITE_OK) return ErrorFromSqlite(step);
    Committed(counters, false);
    ChildValuesChanged(key.parent_id);
    Published(counters.seq);
    return kErrorSuccess;
}

int32_t RegistryStore::EnumValue(KeyObject& key, uint32_t index, char* name, uint32_t* name_length,
                                 uint32_t* type, uint8_t* data, uint32_t* data_size) {
    std::lock_guard lock(mutex_);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeyQueryValue, &state)) return rc;
    if (state == kAbsentStore) return kErrorNoMoreItems;

    {
        // Keys hold few values; the offset walk is cheaper than a cursor.
        Query q(S(kEnumValue));
        int step = q.Bind(1, key.id).Bind(2, index).Step();
        if (step == SQLITE_ROW) {
            std::string_view value_name = q.Bytes(0);
            std::string_view bytes = q.Bytes(2);
            uint32_t needed = static_cast<uint32_t>(bytes.size());
            int32_t rc = kErrorSuccess;
            if (value_name.size() + 1 > *name_length) {
                *name_length = static_cast<uint32_t>(value_name.size());
                rc = kErrorMoreData;
            } else {
                if (!value_name.empty()) std::memcpy(name, value_name.data(), value_name.size());
                name[value_name.size()] = '\0';
                *name_length = static_cast<uint32_t>(value_name.size());
            }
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

void RegistryStore::RefreshEpochs() {
    // Every change is announced on the doorbell after its commit, so while
    // the doorbell reads the same nothing published has changed, and one
    // pread spares a read transaction per step of a walk. A change whose
    // writer died between commit and doorbell is seen at the next change.
    int64_t bell = -1;
    bool known = bell_fd_ >= 0 && pread(bell_fd_, &bell, sizeof bell, 0) == static_cast<ssize_t>(sizeof bell);
    if (known && bell == seen_bell_) return;
    seen_bell_ = known ? bell : -1;
    Query q(S(kRootCounters));
    if (q.Step() != SQLITE_ROW) {
        ++structure_epoch_;  // unknown: assume anything changed
        return;
    }
    int64_t seq = q.Int(0);
    int64_t structure = q.Int(1);
    if (structure != seen_structure_) ++structure_epoch_;
    else if (seq != seen_seq_) ++value_epoch_;
    seen_seq_ = seq;
    seen_structure_ = structure;
}

void RegistryStore::Committed(const Counters& write, bool structural) {
    // The counters as this write found them tell whether others wrote since
    // the cursors last looked.
    if (write.before_structure != seen_structure_) ++structure_epoch_;
    else if (write.before_seq != seen_seq_) ++value_epoch_;
    seen_seq_ = write.seq;
    seen_structure_ = structural ? write.seq : write.before_structure;
}

int32_t RegistryStore::Fetch(int64_t parent, const std::string* after, uint32_t offset,
                             std::deque<ChildEntry>* out) {
    Query q(S(after ? kChildrenAfter : kChildrenFromStart));
    q.Bind(1, parent).Bind(2, static_cast<int64_t>(kPrefetch)).Bind(3, offset);
    if (after) q.Bind(4, *after);
    int step;
    while ((step = q.Step()) == SQLITE_ROW) out->push_back(ReadChild(q));
    return step == SQLITE_DONE ? kErrorSuccess : ErrorFromSqlite(step);
}

int32_t RegistryStore::Realign(KeyObject& key) {
    EnumCursor& c = key.cursor;
    ReadTransaction snapshot(db_);
    int32_t rc = KeyExists(key.id);
    if (rc != kErrorSuccess) return rc;
    {
        Query count(S(kCountBefore));
        int step = count.Bind(1, key.id).Bind(2, c.anchor.fold).Step();
        if (step != SQLITE_ROW) return ErrorFromSqlite(step);
        c.pos = static_cast<uint32_t>(count.Int(0));
    }
    Query anchor(S(kChild));
    int step = anchor.Bind(1, key.id).Bind(2, c.anchor.fold).Step();
    if (step == SQLITE_ROW) {
        c.anchor = ReadChild(anchor);
        c.anchor_present = c.anchor_fresh = true;
    } else if (step == SQLITE_DONE) {
        c.anchor_present = false;
    } else {
        return ErrorFromSqlite(step);
    }
    return kErrorSuccess;
}

int32_t RegistryStore::EnumKey(KeyObject& key, uint32_t index, char* name, uint32_t* name_length,
                               uint64_t* last_write) {
    std::lock_guard lock(mutex_);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeyEnumerateSubKeys, &state)) return rc;
    if (state == kAbsentStore) return kErrorNoMoreItems;

    RefreshEpochs();
    EnumCursor& c = key.cursor;
    if (!c.registered) {
        cursors_.emplace(key.id, &key);
        c.registered = true;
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
            int32_t rc = Realign(key);
            if (rc != kErrorSuccess) return rc;
        }
    }

    auto end_of_children = [&] {
        int32_t rc = KeyExists(key.id);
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
        int32_t rc = Fetch(key.id, nullptr, index, &rows);
        if (rc != kErrorSuccess) return rc;
        if (rows.empty()) return end_of_children();
        settle(rows);
    } else {
        uint64_t k = uint64_t{index} - c.pos + (c.anchor_present ? 0 : 1);
        if (k == 0 && !c.anchor_fresh) {
            Query q(S(kChild));
            int step = q.Bind(1, key.id).Bind(2, c.anchor.fold).Step();
            if (step == SQLITE_ROW) {
                c.anchor = ReadChild(q);
                c.anchor_fresh = true;
            } else if (step == SQLITE_DONE) {
                c.anchor_present = false;
                k = 1;
            } else {
                return ErrorFromSqlite(step);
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
                int32_t rc = Fetch(key.id, &after, skip, &rows);
                if (rc != kErrorSuccess) return rc;
                if (rows.empty()) return end_of_children();
                settle(rows);
            }
        }
    }

    const ChildEntry& entry = c.anchor;
    if (entry.name.size() + 1 > *name_length) {
        *name_length = static_cast<uint32_t>(entry.name.size());
        return kErrorMoreData;
    }
    std::memcpy(name, entry.name.data(), entry.name.size());
    name[entry.name.size()] = '\0';
    *name_length = static_cast<uint32_t>(entry.name.size());
    if (last_write) *last_write = static_cast<uint64_t>(entry.last_write);
    return kErrorSuccess;
}

void RegistryStore::ChildCreated(int64_t parent, const ChildEntry& child) {
    auto [begin, end] = cursors_.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
        EnumCursor& c = it->second->cursor;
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

void RegistryStore::ChildDeleted(int64_t parent, const std::string& fold) {
    auto [begin, end] = cursors_.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
        EnumCursor& c = it->second->cursor;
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

void RegistryStore::ChildValuesChanged(int64_t parent) {
    // The last-write times cached for the siblings are stale now.
    auto [begin, end] = cursors_.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
        it->second->cursor.ahead.clear();
        it->second->cursor.anchor_fresh = false;
    }
}

int32_t RegistryStore::CheckNotifyAccess(KeyObject& key) {
    std::lock_guard lock(mutex_);
    int32_t state;
    if (const int32_t rc = Admit(key, kKeyNotify, &state)) return rc;
    if (state == kAbsentStore) return key.id == kRootId ? kErrorSuccess : kErrorKeyDeleted;
    return KeyExists(key.id);
}

int32_t RegistryStore::ReadStamps(int64_t key_id, Stamps* out, StampView view) {
    std::lock_guard lock(mutex_);
    // This connection would read the open group's changes as made.
    if (view == StampView::kPublished && group_.open && group_.fork_generation == ForkGeneration())
        return kStampsPending;
    int32_t state = Ensure();
    if (state > 0) return state;
    if (state == kAbsentStore) {
        *out = Stamps{};
        return key_id == kRootId ? kErrorSuccess : kErrorKeyDeleted;
    }
    Query q(S(kStamps));
    int step = q.Bind(1, key_id).Step();
    if (step == SQLITE_DONE) return kErrorKeyDeleted;
    if (step != SQLITE_ROW) return ErrorFromSqlite(step);
    out->vself = q.Int(0);
    out->vtree = q.Int(1);
    out->nself = q.Int(2);
    out->ntree = q.Int(3);
    if (group_.open) {
        auto owed = group_.trees.find(key_id);
        if (owed != group_.trees.end()) {
            out->vtree = std::max(out->vtree, owed->second.v);
            out->ntree = std::max(out->ntree, owed->second.n);
        }
    }
    return kErrorSuccess;
}

void RegistryStore::Forget(KeyObject& key) {
    std::lock_guard lock(mutex_);
    key.closed = true;
    if (!key.cursor.registered) return;
    auto [begin, end] = cursors_.equal_range(key.id);
    for (auto it = begin; it != end; ++it) {
        if (it->second == &key) {
            cursors_.erase(it);
            break;
        }
    }
    key.cursor = EnumCursor{};
}

}  // namespace zc::posix
