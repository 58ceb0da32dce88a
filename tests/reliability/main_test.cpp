// SPDX-License-Identifier: MIT
// The reliability test program: the tests, or, started with --zc-role=NAME,
// one of the helper processes they start (crash_safety_test.cpp,
// stress_test.cpp, security_test.cpp). Its own main instead of gmock_main's,
// so that a helper never runs a test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string_view>

#include "reliability.h"
#include "zurocontrol.h"

namespace zc::test::reliability {

namespace {

// The map is a function-local static because RegisterRole is called from static initialisers in
// other source files, which may run before this file's own globals are built. The first caller
// constructs it, whichever file that is.
std::map<std::string, RoleMain>& Roles() {
    static std::map<std::string, RoleMain> roles;
    return roles;
}

// StartRole writes this prefix and main parses it, so sharing one constant keeps the two in step.
constexpr std::string_view kRoleFlag = "--zc-role=";

}  // namespace

// Registering a name again replaces the earlier role. The constant true lets a caller initialise a
// namespace-scope bool with the call, which is what makes it run before main.
bool RegisterRole(const std::string& name, RoleMain main) {
    Roles()[name] = std::move(main);
    return true;
}

int RunRole(const std::string& name, const std::vector<std::string>& args) {
    auto it = Roles().find(name);
    if (it == Roles().end()) {
        std::fprintf(stderr, "unknown role %s\n", name.c_str());
        // The roles in security_test.cpp also return 2 for wrong arguments, so the line on stderr
        // is what tells an unknown role apart.
        return 2;
    }
    return it->second(args);
}

// Follows the link the Linux kernel keeps to the running executable, so the result depends neither
// on argv[0] nor on the working directory. Gives an empty string when the link cannot be read.
std::string SelfPath() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.string();
}

std::unique_ptr<Peer> StartRole(const std::string& role, const std::vector<std::string>& args,
                                const Peer::Env& env) {
    // The flag has to come first, since main looks for it only in argv[1]. Role "install-once"
    // with one package is started as "--zc-role=install-once" and the package, and the role then
    // receives just the package.
    std::vector<std::string> all{std::string(kRoleFlag) + role};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Peer>(SelfPath(), all, env);
}

void Report(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string ReadCommand() {
    std::string line;
    // An empty line and the end of input look the same to the caller.
    if (!std::getline(std::cin, line)) return {};
    return line;
}

std::vector<std::string> Databases(const std::string& directory) {
    std::vector<std::string> found;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception. The extension must match exactly, so "user.db" is taken and "user.db-wal" is not.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        if (entry.path().extension() == ".db") found.push_back(entry.path().string());
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

const std::map<std::string, std::set<int32_t>>& AllowedStatuses() {
    // The status tables, export by export.
    static const std::map<std::string, std::set<int32_t>> table = [] {
        std::map<std::string, std::set<int32_t>> t;
        t["ZCInitialise"] = {StatusOk, StatusDirectoryError, StatusAlreadyInitialised, StatusKeyCreateFailed,
                             StatusNotifyFailed, StatusThreadFailed, StatusHandleCreateFailed};
        t["ZCUninitialise"] = {StatusOk, StatusNotInitialised, StatusThreadFailed};
        t["GetZuroControlVersion"] = {StatusOk};
        t["RegisterChangeCallback"] = {StatusOk, StatusNotInitialised};
        for (const char* get : {"FilterGetClass", "FilterGetSampleRate", "FilterGetSpkModel", "FilterGetRoomID",
                                "FilterGetEffectID", "FilterIsValid"})
            t[get] = {StatusOk, StatusNotInitialised, StatusRegistryError};
        for (const char* set : {"FilterSetClass", "FilterSetSampleRate", "FilterSetSpkModel", "FilterSetRoomID",
                                "FilterSetEffectID"})
            t[set] = {StatusOk, StatusNotInitialised, StatusRegistryError, StatusNoMatchingFilter,
                      StatusSelectionUnchanged};
        t["InstallFilters"] = {StatusOk,
                               StatusOutOfMemory,
                               StatusNotInitialised,
                               StatusRegistryError,
                               StatusPackageOpenFailed,
                               StatusDescriptionError,
                               StatusPackageReadError,
                               StatusPackageVersionMismatch};
        t["UninstallFilters"] = {StatusOk, StatusNotInitialised, StatusRegistryError, StatusKeyOpenFailed};
        // This copies the set, so the entry copied from must be filled first.
        t["UninstallFiltersByClass"] = t["UninstallFilters"];
        t["THRegisterLoadFilter"] = {StatusOk, StatusNotInitialised};
        t["THRegisterLoadFilterEx"] = t["THRegisterLoadFilter"];
        t["THRequestCurrentFilter"] = {StatusOk,
                                       StatusOutOfMemory,
                                       StatusNotInitialised,
                                       StatusRegistryError,
                                       StatusPackageOpenFailed,
                                       StatusPackageReadError,
                                       StatusPackageVersionMismatch,
                                       StatusLoadFailed};
        return t;
    }();
    return table;
}

// A key not yet seen here starts from zero, so counts gathered by several processes simply add up.
void StatusCounts::Merge(const StatusCounts& other) {
    for (const auto& [key, count] : other.counts_) counts_[key] += count;
}

uint64_t StatusCounts::Total() const {
    uint64_t total = 0;
    for (const auto& [key, count] : counts_) total += count;
    return total;
}

uint64_t StatusCounts::Of(const std::string& name) const {
    uint64_t total = 0;
    for (const auto& [key, count] : counts_)
        if (key.first == name) total += count;
    return total;
}

// An export with no entry in the table counts as an offender whatever it returned, so a misspelt
// name shows up too.
std::string StatusCounts::Disallowed() const {
    std::string out;
    for (const auto& [key, count] : counts_) {
        auto allowed = AllowedStatuses().find(key.first);
        if (allowed != AllowedStatuses().end() && allowed->second.count(key.second)) continue;
        out += key.first + " returned " + std::to_string(key.second) + " " + std::to_string(count) + " times; ";
    }
    return out;
}

std::vector<std::string> StatusCounts::Lines() const {
    std::vector<std::string> lines;
    for (const auto& [key, count] : counts_)
        lines.push_back("status " + key.first + " " + std::to_string(key.second) + " " + std::to_string(count));
    return lines;
}

// Reads back what Lines writes and adds to the counts already held: "status FilterIsValid 0 5"
// adds 5 to FilterIsValid with status 0. All fields are parsed before anything is stored, so a
// line that gives false leaves the counts untouched.
bool StatusCounts::ParseLine(const std::string& line) {
    std::istringstream in(line);
    std::string word, name;
    int32_t status = 0;
    uint64_t count = 0;
    if (!(in >> word >> name >> status >> count) || word != "status") return false;
    counts_[{name, status}] += count;
    return true;
}

// Groups the counts by export: five returns of 0 and one of 20 from InstallFilters become
// "InstallFilters: 5x0, 1x20", indented on its own line.
std::string StatusCounts::Summary() const {
    std::map<std::string, std::string> by_name;
    for (const auto& [key, count] : counts_) {
        std::string& text = by_name[key.first];
        text += (text.empty() ? "" : ", ") + std::to_string(count) + "x" + std::to_string(key.second);
    }
    std::string out;
    for (const auto& [name, text] : by_name) out += "  " + name + ": " + text + "\n";
    return out;
}

long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number above zero: "12" gives 12, while "12x", "0" and "-3" give
    // the fallback.
    return *end == '\0' && value > 0 ? value : fallback;
}

uint64_t Seed() {
    if (const char* text = std::getenv("ZC_RELIABILITY_SEED"); text && *text) return std::strtoull(text, nullptr, 10);
    std::random_device random;
    // Each draw supplies 32 bits, so two are joined to fill the 64-bit seed.
    return (static_cast<uint64_t>(random()) << 32) | random();
}

}  // namespace zc::test::reliability

int main(int argc, char** argv) {
    if (argc >= 2) {
        const std::string_view first = argv[1];
        // An argument shorter than the flag is safe here: substr stops at its end and the
        // comparison fails.
        if (first.substr(0, zc::test::reliability::kRoleFlag.size()) == zc::test::reliability::kRoleFlag) {
            const std::string role(first.substr(zc::test::reliability::kRoleFlag.size()));
            // Returning before the test framework is initialised keeps a helper from running
            // tests, and leaves its arguments unparsed by the framework. With no further arguments
            // the range is empty.
            return zc::test::reliability::RunRole(role, std::vector<std::string>(argv + 2, argv + argc));
        }
    }
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
