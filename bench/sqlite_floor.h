// SPDX-License-Identifier: MIT
// The floor under the store's figures on this machine: SQLite alone, one
// row updated in a write transaction, and one point read, as the store uses
// it (WAL, synchronous NORMAL, prepared statements). Several processes may
// open the same file.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>

// Steps a prepared statement to its end and resets it; false when it failed.
inline bool RunToEnd(sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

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

    // Both false when a statement failed. before_commit runs inside the
    // write transaction, just before its commit.
    bool Write() {
        return Write([] {});
    }
    template <typename BeforeCommit>
    bool Write(BeforeCommit before_commit) {
        if (!RunToEnd(begin_) || !RunToEnd(update_)) return false;
        before_commit();
        return RunToEnd(commit_);
    }
    bool Read() { return RunToEnd(read_); }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* read_ = nullptr;
};

// The floor under a setter that keeps the store's change stamps: SQLite
// alone, on a key six levels deep shaped as the store's rows are (keys with
// their path and four stamps, values by key and name), committing what a
// changing FilterSetRoomID must: two values replaced, and the stamps of the
// key and of its six ancestors raised in one statement. No library: what
// is left of ours above it is the library's own.
class SqliteStampedFloor {
public:
    explicit SqliteStampedFloor(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_busy_timeout(db_, 10000);
        std::string sql =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
            "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name BLOB NOT NULL,"
            " fold BLOB NOT NULL, path BLOB NOT NULL UNIQUE, last_write INTEGER NOT NULL,"
            " vself INTEGER NOT NULL DEFAULT 0, vtree INTEGER NOT NULL DEFAULT 0,"
            " nself INTEGER NOT NULL DEFAULT 0, ntree INTEGER NOT NULL DEFAULT 0);"
            "CREATE UNIQUE INDEX keys_by_parent ON keys(parent, fold);"
            "CREATE TABLE vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL, ord INTEGER NOT NULL,"
            " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
            "CREATE INDEX vals_by_order ON vals(key, ord);"
            "INSERT INTO keys(id, parent, name, fold, path, last_write) VALUES(1, 0, x'', x'', x'', 0);";
        std::string path_so_far;
        const char* parts[] = {"SOFTWARE", "ZURO", "ZUROCONTROL", "1.0", "TAVINHPH", "SELECTED"};
        for (int i = 0; i < 6; ++i) {
            path_so_far += (i ? "\\" : "") + std::string(parts[i]);
            sql += "INSERT INTO keys(id, parent, name, fold, path, last_write) VALUES(" + std::to_string(i + 2) + ", " +
                   std::to_string(i + 1) + ", '" + parts[i] + "', '" + parts[i] + "', '" + path_so_far + "', 0);";
        }
        const char* values[] = {"FILTERCLASS", "ROOMID", "SPEAKERMODEL", "EFFECTID", "SAMPLERATE", "FILTERHANDLE", "FILTERKEY"};
        for (int i = 0; i < 7; ++i)
            sql += std::string("INSERT INTO vals VALUES(7, '") + values[i] + "', '" + values[i] + "', " +
                   std::to_string(i + 1) + ", 4, x'00000000');";
        sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr);
        sqlite3_prepare_v2(db_, "UPDATE vals SET type = 4, data = ?2 WHERE key = 7 AND fold = ?1", -1, &value_, nullptr);
        sqlite3_prepare_v2(db_,
                           "UPDATE keys SET vtree = ?1, vself = iif(id = 7, ?1, vself),"
                           " last_write = iif(id = 7, ?2, last_write) WHERE id BETWEEN 1 AND 7",
                           -1, &stamps_, nullptr);
        sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
    }
    ~SqliteStampedFloor() {
        for (sqlite3_stmt* s : {begin_, value_, stamps_, commit_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    SqliteStampedFloor(const SqliteStampedFloor&) = delete;
    SqliteStampedFloor& operator=(const SqliteStampedFloor&) = delete;

    // False when a statement failed.
    bool Write() {
        ++seq_;
        const int32_t room = static_cast<int32_t>(seq_ % 2);
        if (!RunToEnd(begin_)) return false;
        for (const char* name : {"ROOMID", "FILTERHANDLE"}) {
            sqlite3_bind_text(value_, 1, name, -1, SQLITE_STATIC);
            sqlite3_bind_blob(value_, 2, &room, sizeof room, SQLITE_STATIC);
            if (!RunToEnd(value_)) return false;
        }
        sqlite3_bind_int64(stamps_, 1, seq_);
        sqlite3_bind_int64(stamps_, 2, seq_);
        return RunToEnd(stamps_) && RunToEnd(commit_);
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* value_ = nullptr;
    sqlite3_stmt* stamps_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_int64 seq_ = 0;
};

// The floor under a walk of one key's subkeys: SQLite alone, in the least a
// registry-shaped store needs (keys by parent and name, values by key and
// name), one ordered join that reads every subkey's name, last-write time
// and one of its values, in one read transaction.
class SqliteWalkFloor {
public:
    // count subkeys with values values each, under random names.
    SqliteWalkFloor(const std::string& path, int count, int values) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_exec(db_,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-8192;"
                     "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
                     " fold BLOB NOT NULL, last_write INTEGER NOT NULL);"
                     "CREATE UNIQUE INDEX keys_by_parent ON keys(parent, fold);"
                     "CREATE TABLE vals(key INTEGER NOT NULL, fold BLOB NOT NULL, type INTEGER NOT NULL,"
                     " data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
                     "BEGIN;",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* key = nullptr;
        sqlite3_stmt* value = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO keys(parent, name, fold, last_write) VALUES(1, ?1, ?1, 0)", -1, &key,
                           nullptr);
        sqlite3_prepare_v2(db_, "INSERT INTO vals VALUES(?1, ?2, 4, x'02000000')", -1, &value, nullptr);
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "entry-%08x", static_cast<unsigned>(i) * 2654435761u);
            sqlite3_bind_text(key, 1, name, -1, SQLITE_TRANSIENT);
            sqlite3_step(key);
            sqlite3_reset(key);
            const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
            for (int v = 0; v < values; ++v) {
                const std::string field = "value" + std::to_string(v);
                sqlite3_bind_int64(value, 1, id);
                sqlite3_bind_text(value, 2, field.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(value);
                sqlite3_reset(value);
            }
        }
        sqlite3_finalize(key);
        sqlite3_finalize(value);
        sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_,
                           "SELECT k.name, k.last_write, v.data FROM keys k"
                           " LEFT JOIN vals v ON v.key = k.id AND v.fold = 'value0'"
                           " WHERE k.parent = 1 ORDER BY k.fold",
                           -1, &walk_, nullptr);
    }
    ~SqliteWalkFloor() {
        sqlite3_finalize(walk_);
        sqlite3_close(db_);
    }
    SqliteWalkFloor(const SqliteWalkFloor&) = delete;
    SqliteWalkFloor& operator=(const SqliteWalkFloor&) = delete;

    // The subkeys seen; -1 when a statement failed.
    int Walk() {
        if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
        int seen = 0;
        int rc;
        while ((rc = sqlite3_step(walk_)) == SQLITE_ROW) seen += sqlite3_column_bytes(walk_, 2) > 0;
        sqlite3_reset(walk_);
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        return rc == SQLITE_DONE ? seen : -1;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* walk_ = nullptr;
};
