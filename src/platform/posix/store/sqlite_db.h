// SPDX-License-Identifier: MIT
// Thin RAII over the system's libsqlite3: a connection, cached statements,
// write transactions, and the mapping of SQLite results to Windows codes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zc::posix {

// Windows code for a SQLite result (0 for OK, ROW and DONE).
int32_t ErrorFromSqlite(int rc);

// Waits out another connection's lock with short sleeps (SQLite's own
// timeout sleeps up to 100 ms at a time, which would dominate a contended
// write); gives up only after about a minute.
int BusyWait(void* unused, int attempt);

// A prepared statement owned by a connection; Use() hands out a scope that
// resets it on exit, so no statement stays open after the call that used it.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    int Prepare(sqlite3* db, const char* sql);
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// One use of a cached statement: binds, steps, reads columns; resets and
// clears bindings when it goes out of scope.
class Query {
public:
    explicit Query(const Statement& statement) : stmt_(statement.get()) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    Query& Bind(int index, int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    // Binds bytes as a BLOB, without a copy: they must stay until the last
    // step. An empty view binds a zero-length BLOB, never NULL.
    Query& Bind(int index, std::string_view bytes) {
        sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_STATIC);
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return sqlite3_step(stmt_); }
    // Steps to the end, for statements whose rows are not read: SQLITE_DONE
    // or an error.
    int Run();

    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string_view Bytes(int column) const;
    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

private:
    sqlite3_stmt* stmt_;
};

// A connection. Single-threaded use: the owner serialises access.
class Database {
public:
    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // SQLite result code of the open.
    int Open(const std::string& path, bool read_only);
    // Forgets the connection without closing it: after fork the child must
    // not release locks or files that belong to the parent's connection.
    void Abandon();
    void Close();

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // Runs SQL text without results (pragmas, schema, transaction control).
    int Exec(const char* sql);
    // Value of a pragma or query that returns one integer.
    int QueryInt(const char* sql, int64_t* out);

private:
    sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE for its lifetime; rolls back unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(Database& db) : db_(db) {}
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction() {
        if (open_) db_.Exec("ROLLBACK");
    }
    int Begin() {
        int rc = db_.Exec("BEGIN IMMEDIATE");
        open_ = rc == SQLITE_OK;
        return rc;
    }
    int Commit() {
        int rc = db_.Exec("COMMIT");
        if (rc == SQLITE_OK) open_ = false;
        return rc;
    }

private:
    Database& db_;
    bool open_ = false;
};

// BEGIN (deferred) for its lifetime, for reads that must see one snapshot.
class ReadTransaction {
public:
    explicit ReadTransaction(Database& db) : db_(db) { open_ = db_.Exec("BEGIN") == SQLITE_OK; }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction() {
        if (open_) db_.Exec("COMMIT");
    }

private:
    Database& db_;
    bool open_ = false;
};

}  // namespace zc::posix
