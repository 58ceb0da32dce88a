// SPDX-License-Identifier: MIT
// Shared pieces of the reliability tests: helper processes started from this
// very program, the store checked from outside the library, the statuses
// each export may return, and run sizes taken from the environment.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/store.h"

namespace zc::test::reliability {

// ---- Helper processes ---------------------------------------------------------
// The test program doubles as its own helper: started with --zc-role=NAME it
// runs that role instead of the tests (main in main_test.cpp). Roles talk to
// the test on their standard output, one line per event, and read commands
// from their standard input.

using RoleMain = std::function<int(const std::vector<std::string>& args)>;

// For a static initialiser in the file that holds the role.
bool RegisterRole(const std::string& name, RoleMain main);
// The role's exit code; 2 for an unknown role.
int RunRole(const std::string& name, const std::vector<std::string>& args);

// This program, started as role with args.
std::unique_ptr<Peer> StartRole(const std::string& role, const std::vector<std::string>& args,
                                const Peer::Env& env = {});
std::string SelfPath();

// One line to the test on standard output, flushed at once so that nothing is
// lost when the process is killed right after.
void Report(const std::string& line);
// The next line from the test on standard input; empty at its end.
std::string ReadCommand();

// ---- The store seen from outside ------------------------------------------------

// The database files of a store directory.
std::vector<std::string> Databases(const std::string& directory);

// ---- Statuses ------------------------------------------------------------------

// The statuses the status tables allow each export to return.
const std::map<std::string, std::set<int32_t>>& AllowedStatuses();

// Counts of (export, status) seen by one process, as "name status count"
// lines, and a check against AllowedStatuses.
class StatusCounts {
public:
    void Add(const std::string& name, int32_t status) { ++counts_[{name, status}]; }
    void Merge(const StatusCounts& other);
    uint64_t Total() const;
    uint64_t Of(const std::string& name) const;
    // "" when every status is allowed for its export, else the offenders.
    std::string Disallowed() const;
    std::vector<std::string> Lines() const;
    bool ParseLine(const std::string& line);
    std::string Summary() const;

private:
    std::map<std::pair<std::string, int32_t>, uint64_t> counts_;
};

// ---- Run sizes -------------------------------------------------------------------

// A positive number from the environment, or fallback.
long EnvNumber(const char* name, long fallback);
// ZC_RELIABILITY_SEED, or a fresh seed; printed by the caller.
uint64_t Seed();

inline uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

}  // namespace zc::test::reliability
