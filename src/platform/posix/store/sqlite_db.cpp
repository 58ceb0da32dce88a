// SPDX-License-Identifier: MIT
#include "platform/posix/store/sqlite_db.h"

#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include "host/host.h"

namespace zc::posix {

int32_t ErrorFromSqlite(int rc) {
    switch (rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return kErrorSuccess;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return kErrorBusy;
        case SQLITE_NOMEM:
        case SQLITE_TOOBIG:
            return kErrorNotEnoughMemory;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return kErrorAccessDenied;
        case SQLITE_FULL:
            return kErrorDiskFull;
        case SQLITE_IOERR:
            return kErrorRegistryIoFailed;
        default:  // CORRUPT, NOTADB, CANTOPEN, SCHEMA, FORMAT, ...
            return kErrorBadDatabase;
    }
}

int BusyWait(void*, int attempt) {
    // Spin politely first: a commit takes tens of microseconds.
    if (attempt < 8) {
        sched_yield();
        return 1;
    }
    constexpr int kLimit = 60000;  // about a minute at the 1 ms ceiling
    if (attempt > kLimit) return 0;
    long micros = attempt < 16 ? 20L << (attempt - 8) : 1000;
    if (micros > 1000) micros = 1000;
    timespec pause{0, micros * 1000};
    nanosleep(&pause, nullptr);
    return 1;
}

int Statement::Prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
}

int Query::Run() {
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    return rc;
}

std::string_view Query::Bytes(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (!data || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

namespace {

// SQLite's NOFOLLOW refuses a link anywhere on the path. The directory may
// be reached through one (a home kept elsewhere), only the files may not:
// so SQLite is given the directory's own path.
std::string WithRealDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    char* real = realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), nullptr);
    if (!real) return path;
    std::string resolved = real;
    free(real);
    if (resolved == "/") resolved.clear();
    return resolved + path.substr(slash);
}

}  // namespace

Database::~Database() { Close(); }

int Database::Open(const std::string& path, bool read_only) {
    Close();
    // NOFOLLOW covers the -wal and -shm files too.
    int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(WithRealDirectory(path).c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        Close();
        return rc;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, BusyWait, nullptr);
    return SQLITE_OK;
}

void Database::Abandon() { db_ = nullptr; }

void Database::Close() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

int Database::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int Database::QueryInt(const char* sql, int64_t* out) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        *out = sqlite3_column_int64(stmt, 0);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace zc::posix
