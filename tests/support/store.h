// SPDX-License-Identifier: MIT
// A fresh, empty registry store for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/host.h"

namespace zc::test {

// A fresh, empty working directory for a scope, everyone's to enter (a
// test's second process may run as another user): a start of the library
// installs every package in its working directory, and the test's own
// would hold whatever lay in the folder it was run from.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& path);  // made and entered
    ~ScopedWorkingDirectory();                                  // left and removed
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// Points the process's host at a new private store and names it in
// ZC_REGISTRY_DIR for child processes, and enters a fresh working
// directory beside it; puts everything back afterwards.
class ScopedStore {
public:
    ScopedStore();
    ~ScopedStore();
    ScopedStore(const ScopedStore&) = delete;
    ScopedStore& operator=(const ScopedStore&) = delete;

    // Directory of the store (also the scratch directory of the test).
    const std::string& dir() const { return dir_; }
    Host& host() { return *host_; }

private:
    std::string dir_;
    std::optional<ScopedWorkingDirectory> cwd_;
    std::unique_ptr<Host> host_;
    Host* previous_ = nullptr;
};

#if !defined(_WIN32)
// SQLite's own integrity check of a store's database file, opened
// read-only directly (not through the library): "ok" or what SQLite reports.
std::string IntegrityCheck(const std::string& database);
#endif

// Base fixture: every test gets its own store.
class StoreTest : public ::testing::Test {
protected:
    ScopedStore store_;
};

}  // namespace zc::test
