// SPDX-License-Identifier: MIT
#include "platform/posix/store/store_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "host/host.h"
#include "platform/posix/process/fork_generation.h"
#include "platform/posix/store/store_clock.h"

namespace zc::posix {

namespace {

constexpr int64_t kApplicationId = 0x5A435247;  // "ZCRG"
constexpr int64_t kSchemaVersion = 1;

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

// Creates path with exactly mode unless it exists (a link included: O_EXCL
// never follows one). False when it neither exists nor can be made.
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

// In the order of Sql.
constexpr const char* kStatementSql[] = {
    // kFindPath
    "SELECT id, parent FROM keys WHERE path = ?1",
    // kFindPathId: from the path's index alone
    "SELECT id FROM keys WHERE path = ?1",
    // kOpenLookup: does the parent still exist, and the key at the path
    ("SELECT p.id IS NOT NULL, k.id, k.parent FROM (SELECT ?1 AS pid, ?2 AS pth) a"
     " LEFT JOIN keys p ON p.id = a.pid LEFT JOIN keys k ON k.path = a.pth"),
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
    "SELECT name, fold, last_write, id FROM keys WHERE parent = ?1 ORDER BY fold LIMIT ?2 OFFSET ?3",
    // kChildrenAfter
    "SELECT name, fold, last_write, id FROM keys WHERE parent = ?1 AND fold > ?4 ORDER BY fold LIMIT ?2 OFFSET ?3",
    // kChildrenFromStartWith, kChildrenAfterWith: the same with value ?5 of
    // each (type and data, or NULLs when it has none)
    ("SELECT k.name, k.fold, k.last_write, k.id, v.type, v.data"
     " FROM keys k LEFT JOIN vals v ON v.key = k.id AND v.fold = ?5 WHERE k.parent = ?1"
     " ORDER BY k.fold LIMIT ?2 OFFSET ?3"),
    ("SELECT k.name, k.fold, k.last_write, k.id, v.type, v.data"
     " FROM keys k LEFT JOIN vals v ON v.key = k.id AND v.fold = ?5 WHERE k.parent = ?1 AND k.fold > ?4"
     " ORDER BY k.fold LIMIT ?2 OFFSET ?3"),
    // kChild
    "SELECT name, fold, last_write, id FROM keys WHERE parent = ?1 AND fold = ?2",
    // kCountBefore
    "SELECT count(*) FROM keys WHERE parent = ?1 AND fold < ?2",
    // kReadAhead: value ?4 of the subkeys of ?1 from fold ?2 to ?3 (the
    // index alone finds them), or NULLs for one that has none
    ("SELECT k.id, v.type, v.data FROM keys k"
     " LEFT JOIN vals v ON v.key = k.id AND v.fold = ?4 WHERE k.parent = ?1 AND k.fold BETWEEN ?2 AND ?3"),
    // kStamps
    "SELECT vself, vtree, nself, ntree FROM keys WHERE id = ?1",
    // kRootCounters: every change stamps the root, so its stamps are the
    // root's sequence (the larger) and the number of its last subkey change.
    "SELECT max(vtree, ntree), ntree FROM keys WHERE id = 1",
    // kRaiseTrees: the subtree stamps a write group owes the keys ?1 to ?4
    "UPDATE keys SET vtree = max(vtree, ?2), ntree = max(ntree, ?3) WHERE id BETWEEN ?1 AND ?4",
    // kBegin, kBeginImmediate, kCommit: prepared once, as they run at every write
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
};

static_assert(sizeof(kStatementSql) / sizeof(kStatementSql[0]) == static_cast<size_t>(Sql::kCount));

}  // namespace

StoreConnection::StoreConnection(StoreFiles files)
    : files_(std::move(files)), checkpointer_(std::make_unique<Checkpointer>(files_.database)) {}

StoreConnection::~StoreConnection() {
    if (Forked()) {
        DropAfterFork();
        return;
    }
    statements_.reset();
    db_.Close();
}

bool StoreConnection::Forked() const { return state_ == State::kOpen && fork_generation_ != ForkGeneration(); }

void StoreConnection::DropAfterFork() {
    if (statements_) AbandonAfterFork(statements_.release());
    if (db_) {
        AbandonAfterFork(db_.get());
        db_.Abandon();
    }
    // The doorbell stays: the child shares the parent's file and mapping,
    // and other threads may be reading its count.
    state_ = State::kUnopened;
}

int32_t StoreConnection::Ensure() { return state_ == State::kOpen ? kErrorSuccess : OpenDatabase(); }

int32_t StoreConnection::OpenDatabase() {
    fork_generation_ = ForkGeneration();
    writable_ = false;
    refusal_.clear();
    const char* path = files_.database.c_str();
    // Something other than a file where the database belongs is no
    // database; the rest is someone else's to change: access denied.
    auto refuse = [this](const std::string& file, const StoreVerdict& verdict) {
        refusal_ = DescribeDistrust(file, verdict);
        const bool misplaced = verdict.distrust == Distrust::kNotRegular || verdict.distrust == Distrust::kNotDirectory;
        state_ = misplaced ? State::kBad : State::kDenied;
        return misplaced ? kErrorBadDatabase : kErrorAccessDenied;
    };

    // Nothing is made or opened in a directory someone else could steer
    // (one made here is judged once made).
    if (const StoreVerdict verdict = JudgeDirectory(files_.directory, files_.owners); !verdict)
        return refuse(files_.directory, verdict);
    struct stat st {};
    const bool found = lstat(path, &st) == 0;
    if (!found && errno != ENOENT) {
        state_ = errno == EACCES ? State::kDenied : State::kBad;
        return state_ == State::kDenied ? kErrorAccessDenied : kErrorBadDatabase;
    }
    if (!found) {
        if (!MakeDirectories(files_.directory, files_.directory_mode)) {
            state_ = State::kAbsent;
            return kAbsent;
        }
        if (const StoreVerdict verdict = JudgeDirectory(files_.directory, files_.owners); !verdict)
            return refuse(files_.directory, verdict);
        // The doorbell comes first, so that a reader who finds the
        // database also finds the file to watch.
        if (!CreateFileWithMode(files_.bell, files_.file_mode) ||
            !CreateFileWithMode(files_.database, files_.file_mode) || lstat(path, &st) != 0) {
            state_ = State::kAbsent;
            return kAbsent;
        }
    }
    for (const std::string& file : {files_.database, files_.database + "-wal", files_.database + "-shm"}) {
        if (const StoreVerdict verdict = JudgeFile(file, files_.owners); !verdict) return refuse(file, verdict);
    }
    if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) {
        writable_ = true;
    } else if (faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0) {
        state_ = State::kDenied;
        return kErrorAccessDenied;
    } else if (st.st_size == 0) {
        state_ = State::kAbsent;  // made by someone who has not written it yet
        return kAbsent;
    }

    if (!doorbell_.is_open()) {
        if (writable_) CreateFileWithMode(files_.bell, files_.file_mode);
        if (const StoreVerdict verdict = doorbell_.Open(files_.bell, writable_, files_.owners); !verdict)
            return refuse(files_.bell, verdict);
    }

    auto fail = [this](int rc) {
        const int32_t code = Failed(rc);
        statements_.reset();
        db_.Close();
        state_ = State::kBad;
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
            return kAbsent;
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
    // Room for a large catalogue's pages (taken only as pages are read): a
    // walk over one that does not fit reads most pages from the file again.
    if ((rc = db_.Exec("PRAGMA cache_size=-8192")) != SQLITE_OK) return fail(rc);
    if ((rc = PrepareStatements()) != SQLITE_OK) return fail(rc);

    state_ = State::kOpen;
    return kErrorSuccess;
}

int32_t StoreConnection::InitialiseSchema() {
    int rc = EnableWal(db_);
    if (rc != SQLITE_OK) return Failed(rc);
    WriteTransaction txn(db_);
    if ((rc = txn.Begin()) != SQLITE_OK) return Failed(rc);
    // Another process may have made it while this one waited for the lock.
    int64_t tables = 0;
    if ((rc = db_.QueryInt("SELECT count(*) FROM sqlite_schema", &tables)) != SQLITE_OK) return Failed(rc);
    if (tables == 0) {
        std::string sql = kSchema;
        sql += "INSERT INTO keys(id, parent, name, fold, path, last_write) VALUES(1, 0, x'', x'', x'', " +
               std::to_string(NowFileTime()) + ");";
        sql += "PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
        sql += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
        if ((rc = db_.Exec(sql.c_str())) != SQLITE_OK) return Failed(rc);
    }
    return Failed(txn.Commit());
}

int32_t StoreConnection::Failed(int rc) {
    const int32_t code = ErrorFromSqlite(rc);
    const int primary = rc & 0xff;
    if (!db_ || (primary != SQLITE_IOERR && primary != SQLITE_FULL && primary != SQLITE_CANTOPEN)) return code;
    // What the system said of the file, as SQLite keeps it for its last
    // failed call, or SQLite's own words when it kept nothing. A full disk
    // is all SQLite calls SQLITE_FULL (ENOSPC, or a write cut short).
    const int error = primary == SQLITE_FULL ? ENOSPC : sqlite3_system_errno(db_.get());
    const char* done = "written";
    if (primary == SQLITE_CANTOPEN) {
        done = "opened";
    } else if (rc == SQLITE_IOERR_READ || rc == SQLITE_IOERR_SHORT_READ) {
        done = "read";
    } else if (rc == SQLITE_IOERR_LOCK || rc == SQLITE_IOERR_RDLOCK || rc == SQLITE_IOERR_UNLOCK ||
               rc == SQLITE_IOERR_SHMLOCK || rc == SQLITE_IOERR_CHECKRESERVEDLOCK) {
        done = "locked";
    }
    failure_ = "the store " + files_.database + " could not be " + done + ": " +
               (error != 0 ? std::strerror(error) : sqlite3_errstr(rc));
    return code;
}

int StoreConnection::PrepareStatements() {
    statements_ = std::make_unique<Statement[]>(static_cast<size_t>(Sql::kCount));
    for (int i = 0; i < static_cast<int>(Sql::kCount); ++i) {
        int rc = statements_[i].Prepare(db_.get(), kStatementSql[i]);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

}  // namespace zc::posix
