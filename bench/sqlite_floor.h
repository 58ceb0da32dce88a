// SPDX-License-Identifier: MIT
// The floor under the store's figures on this machine: SQLite alone, one
// row updated in a write transaction, and one point read, as the store uses
// it (WAL, synchronous NORMAL, prepared statements). Several processes may
// open the same file.
#pragma once

#include <sqlite3.h>

#include <string>

class SqliteFloor {
public:
    explicit SqliteFloor(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_busy_timeout(db_, 10000);
        sqlite3_exec(db_,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v INTEGER);"
                     "INSERT OR IGNORE INTO t VALUES(1, 0);",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr);
        sqlite3_prepare_v2(db_, "UPDATE t SET v = v + 1 WHERE id = 1", -1, &update_, nullptr);
        sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
        sqlite3_prepare_v2(db_, "SELECT v FROM t WHERE id = 1", -1, &read_, nullptr);
    }
    ~SqliteFloor() {
        for (sqlite3_stmt* s : {begin_, update_, commit_, read_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    SqliteFloor(const SqliteFloor&) = delete;
    SqliteFloor& operator=(const SqliteFloor&) = delete;

    // Both false when a statement failed.
    bool Write() { return Run(begin_) && Run(update_) && Run(commit_); }
    bool Read() { return Run(read_); }

private:
    static bool Run(sqlite3_stmt* s) {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* read_ = nullptr;
};
