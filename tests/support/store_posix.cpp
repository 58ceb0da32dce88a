// SPDX-License-Identifier: MIT
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/posix/host/posix_host.h"
#include "support/store.h"

namespace zc::test {

ScopedStore::ScopedStore() {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string, and it
    // holds the real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "zc-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    cwd_.emplace(dir_ + "-cwd");
    setenv("ZC_REGISTRY_DIR", dir_.c_str(), 1);
    host_ = CreatePosixHost(dir_);
    previous_ = ReplaceHost(host_.get());
}

ScopedStore::~ScopedStore() {
    // The previous host goes back in first, so the process never points at a host that
    // host_.reset() has destroyed.
    ReplaceHost(previous_);
    host_.reset();
    unsetenv("ZC_REGISTRY_DIR");
    cwd_.reset();
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string IntegrityCheck(const std::string& database) {
    sqlite3* db = nullptr;
    // Read-only and without the library: what the file itself holds.
    int rc = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and must be
        // closed; it is null when SQLite could not allocate one.
        std::string error = "open: " + std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return error;
    }
    sqlite3_busy_timeout(db, 10000);
    std::string result;
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
    if (rc != SQLITE_OK) {
        result = "prepare: " + std::string(sqlite3_errmsg(db));
    } else {
        // Each problem is one row, so rows "a" and "b" become "a; b".
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            if (!result.empty()) result += "; ";
            result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        if (rc != SQLITE_DONE) result += "step: " + std::string(sqlite3_errmsg(db));
    }
    // Finalizing comes first because sqlite3_close refuses a connection with a live statement; a
    // null statement is a no-op.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

}  // namespace zc::test
