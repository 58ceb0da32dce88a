// SPDX-License-Identifier: MIT
// A fresh, empty registry store for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/host.h"

namespace zc::test {

// Points the process's host at a new private store and names it in
// ZC_REGISTRY_DIR for child processes; puts everything back afterwards.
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
