// SPDX-License-Identifier: MIT
// A library user killed with SIGKILL at random moments while it installs a
// large package and sets the selection over and over. After every kill:
// - SQLite's own integrity check passes on every database file;
// - every value a call reported as done is in the store (the helper reports
//   each call before it starts the next, so only the call in flight may or
//   may not have left its writes);
// - the catalogue holds whole entries and at most the one entry that the
//   install in flight was writing, as a prefix of its values;
// - another process takes the registry mutex right after the kill;
// - the next start succeeds, and its audit leaves whole entries only.
// ZC_CRASH_RUNS sets the number of kills (scripts/nightly.sh runs hundreds),
// ZC_RELIABILITY_SEED replays a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/catalogue_store.h"
#include "host/host.h"
#include "reliability.h"
#include "selection/selection_store.h"
#include "support/library.h"
#include "support/package_builder.h"
#include "support/registry_util.h"
#include "support/store.h"
#include "zurocontrol.h"

namespace zc::test::reliability {
namespace {

// ---- The package and what it installs -----------------------------------------

constexpr int kDescriptions = 4;
constexpr int kSectionsPerDescription = 100;
constexpr int kEntries = kDescriptions * kSectionsPerDescription;
constexpr int kDataMembers = 8;

std::string EntryName(int entry) {
    char name[32];
    std::snprintf(name, sizeof name, "{crash-%04d}", entry);
    return name;
}

std::string DataMember(int entry) { return "data/f" + std::to_string(entry % kDataMembers) + ".bin"; }

// The values of one entry in the order the installer writes them: "ZCFPath"
// just before "FilePath", which comes last, so an entry cut short has none.
std::vector<std::pair<std::string, RawValue>> EntryValues(int entry, const std::string& package) {
    return {
        {"FilterClass", Dword(2)},
        {"SampleRate", Dword(48000)},
        {"SpeakerModel", Sz("M" + std::to_string(entry % 10))},
        {"EffectID", Dword(entry)},
        {"RoomID", Dword(entry)},
        {"ZCFPath", Sz(package)},
        {"FilePath", Sz(DataMember(entry))},
    };
}

std::string WriteBigPackage(const std::string& path) {
    std::vector<PackageMember> descriptions;
    for (int d = 0; d < kDescriptions; ++d) {
        std::string text = "# generated\r\n";
        for (int s = 0; s < kSectionsPerDescription; ++s) {
            const int entry = d * kSectionsPerDescription + s;
            text += EntryName(entry) + "\r\nFilterClass = 2\r\nSampleRate = 48000\r\nSpeakerModel = \"M" +
                    std::to_string(entry % 10) + "\"\r\nEffectID = " + std::to_string(entry) +
                    "\r\nRoomID = " + std::to_string(entry) + "\r\nFilePath = \"" + DataMember(entry) + "\"\r\n";
        }
        descriptions.push_back({"d" + std::to_string(d) + ".zuf", text});
    }
    std::vector<PackageMember> data;
    for (int m = 0; m < kDataMembers; ++m)
        data.push_back({"data/f" + std::to_string(m) + ".bin", std::string(4096 + m, static_cast<char>('a' + m))});
    return WriteValidPackage(path, descriptions, data);
}

// ---- What the helper does, call by call ---------------------------------------------

enum class Kind { Install, Room, Model, Class, Effect };
constexpr int kKinds = 5;

struct Call {
    Kind kind = Kind::Install;
    int32_t number = 0;
    std::string text = {};
};

// Call number i of every helper. Model and effect walk the entries so that
// a class-2 selection finds one.
Call CallAt(uint64_t i) {
    const auto round = static_cast<int32_t>(i / kKinds);
    const int32_t entry = round % kEntries;
    switch (static_cast<Kind>(i % kKinds)) {
        case Kind::Install: return {Kind::Install};
        case Kind::Room: return {Kind::Room, static_cast<int32_t>(100000 + i)};
        case Kind::Model: return {Kind::Model, 0, "M" + std::to_string(entry % 10)};
        case Kind::Class: return {Kind::Class, 1 + round % 2};
        case Kind::Effect: return {Kind::Effect, entry};
    }
    return {Kind::Install};
}

const char* ValueOf(Kind kind) {
    switch (kind) {
        case Kind::Room: return kRoomIdValue;
        case Kind::Model: return kSpeakerModelValue;
        case Kind::Class: return kFilterClassValue;
        case Kind::Effect: return kEffectIdValue;
        case Kind::Install: break;
    }
    return "";
}

// The selection value a call leaves when it is done.
RawValue Written(const Call& call) {
    return call.kind == Kind::Model ? Field64(call.text) : Dword(call.number);
}

int32_t Perform(const Call& call, const std::string& package) {
    switch (call.kind) {
        case Kind::Install: return InstallFilters(package.c_str(), nullptr, 1);
        case Kind::Room: return FilterSetRoomID(call.number);
        case Kind::Model: return FilterSetSpkModel(call.text.c_str());
        case Kind::Class: return FilterSetClass(call.number);
        case Kind::Effect: return FilterSetEffectID(call.number);
    }
    return -1;
}

// The helper: package path, working directory, first call number. Reports
// "init <status>", then "done <i> <status>" after each call.
int CrashWriter(const std::vector<std::string>& args) {
    if (args.size() != 3 || chdir(args[1].c_str()) != 0) return 2;
    const uint64_t first = std::stoull(args[2]);
    const int32_t init = ZCInitialise();
    Report("init " + std::to_string(init));
    if (init != StatusOk) return 1;
    for (uint64_t i = first;; ++i) {
        const int32_t status = Perform(CallAt(i), args[0]);
        Report("done " + std::to_string(i) + " " + std::to_string(status));
    }
}

const bool registered = RegisterRole("crash-writer", CrashWriter);

// ---- The test ------------------------------------------------------------------------

class CrashSafety : public StoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(registered);
        package_ = WriteBigPackage(MakeDirectory(store_.dir() + "/packages") + "/big.zcf");
        work_ = MakeDirectory(store_.dir() + "/work");
        ASSERT_EQ(host().CreateMutex(kRegistryMutexName, &mutex_), kErrorSuccess);
    }
    void TearDown() override {
        if (mutex_) host().CloseHandle(mutex_);
    }

    struct Run {
        std::optional<int32_t> init;
        std::vector<std::pair<uint64_t, int32_t>> done;  // call number, status
        uint64_t killed_after_ms = 0;
        uint64_t mutex_wait_ms = 0;
    };

    // When a helper is killed: after_ms from its start, or, when after_calls
    // is set, then_us after it has reported so many calls.
    struct KillPoint {
        uint64_t after_ms = 0;
        std::optional<size_t> after_calls;
        uint64_t then_us = 0;
    };

    // Starts a helper at call number first and kills it at the point given.
    Run KillOne(uint64_t first, const KillPoint& point) {
        Run run;
        auto helper = StartRole("crash-writer", {package_, work_, std::to_string(first)});
        const uint64_t start = NowMs();
        auto take = [&](const std::string& line) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "init") {
                int32_t status = -1;
                in >> status;
                run.init = status;
            } else if (word == "done") {
                uint64_t i = 0;
                int32_t status = -1;
                in >> i >> status;
                run.done.emplace_back(i, status);
            } else {
                ADD_FAILURE() << "helper said: " << line;
            }
        };
        const bool by_calls = point.after_calls.has_value();
        for (;;) {
            const uint64_t now = NowMs();
            if (by_calls ? run.done.size() >= *point.after_calls : now >= start + point.after_ms) break;
            const uint64_t left = by_calls ? 60000 : start + point.after_ms - now;
            if (std::optional<std::string> line = helper->ReadLine(std::chrono::milliseconds(left))) {
                take(*line);
            } else if (by_calls) {
                ADD_FAILURE() << "the helper went quiet after " << run.done.size() << " calls";
                break;
            } else if (NowMs() < start + point.after_ms) {
                // Its output ended early: the wait below tells how it ended.
                const timespec pause{0, 1000000};
                nanosleep(&pause, nullptr);
            }
        }
        if (point.then_us) {
            const timespec pause{0, static_cast<long>(point.then_us * 1000)};
            nanosleep(&pause, nullptr);
        }
        const uint64_t kill_time = NowMs();
        run.killed_after_ms = kill_time - start;
        helper->Kill(SIGKILL);
        // Another process takes the mutex at once, whether or not the
        // helper died holding it.
        const uint32_t wait = host().WaitForSingleObject(mutex_, 10000);
        run.mutex_wait_ms = NowMs() - kill_time;
        EXPECT_TRUE(wait == kWaitObject0 || wait == kWaitAbandoned) << "wait result " << wait;
        if (wait == kWaitObject0 || wait == kWaitAbandoned) host().ReleaseMutex(mutex_);
        const Peer::Exit exit = helper->Wait(std::chrono::milliseconds(10000));
        EXPECT_EQ(exit.signal, SIGKILL) << "the helper ended by itself, code " << exit.code;
        // What it reported before it died is still in the pipe.
        while (std::optional<std::string> line = helper->ReadLine(std::chrono::milliseconds(1000))) take(*line);
        return run;
    }

    // The selection value each kind of call left, as far as the store shows.
    std::optional<RawValue> SelectionValue(Kind kind) {
        return GetValue(RootCurrentUser(), kSelectionKeyPath, ValueOf(kind));
    }

    // Entries whose values are a whole, respectively a cut-short, prefix of
    // what the package declares; any other content is a failure.
    struct CatalogueState {
        std::vector<int> whole;
        std::vector<int> partial;
    };

    CatalogueState ReadCatalogue() {
        CatalogueState state;
        std::vector<std::string> names = SubkeyNames(RootLocalMachine(), kCatalogueKeyPath);
        std::vector<std::string> expected_names;
        for (int e = 0; e < kEntries; ++e) expected_names.push_back(EntryName(e));
        for (const std::string& name : names) {
            EXPECT_TRUE(std::find(expected_names.begin(), expected_names.end(), name) != expected_names.end())
                << "unknown entry " << name;
        }
        for (int e = 0; e < kEntries; ++e) {
            const std::string path = std::string(kCatalogueKeyPath) + "\\" + EntryName(e);
            if (std::find(names.begin(), names.end(), EntryName(e)) == names.end()) continue;
            const auto expected = EntryValues(e, package_);
            const std::vector<std::string> present = ValueNames(RootLocalMachine(), path);
            EXPECT_LE(present.size(), expected.size()) << EntryName(e);
            for (size_t v = 0; v < present.size() && v < expected.size(); ++v) {
                EXPECT_EQ(present[v], expected[v].first) << EntryName(e) << " value " << v;
                EXPECT_EQ(GetValue(RootLocalMachine(), path, present[v]), expected[v].second)
                    << EntryName(e) << " " << present[v];
            }
            (present.size() == expected.size() ? state.whole : state.partial).push_back(e);
        }
        return state;
    }

    std::string package_;
    std::string work_;
    HObject mutex_ = nullptr;
};

TEST_F(CrashSafety, KilledUserLeavesAStoreThatIsWholeAndUsable) {
    const long runs = EnvNumber("ZC_CRASH_RUNS", 6);
    const uint64_t seed = Seed();
    std::mt19937_64 random(seed);
    std::cout << "crash runs " << runs << ", seed " << seed << " (ZC_RELIABILITY_SEED)" << std::endl;

    // The first helper sets the pace: it is killed after two rounds of
    // calls, and later kills fall anywhere within that time from the start.
    uint64_t next = 0;
    std::map<Kind, RawValue> known;  // what each attribute held after the last check
    std::set<int> whole;             // the entries whole after the last check
    uint64_t horizon_ms = 0;
    uint64_t max_wait_ms = 0;
    int kills_in_install = 0;
    int kills_in_selection = 0;
    int kills_before_init = 0;
    uint64_t calls = 0;

    for (long r = 0; r < runs; ++r) {
        SCOPED_TRACE("run " + std::to_string(r) + ", seed " + std::to_string(seed));
        // Most of the time goes to installs; every other kill is aimed
        // instead at a moment just after a call reported, which mostly falls
        // into the selection calls and the starts.
        KillPoint point;
        if (r == 0) {
            point.after_calls = 2 * kKinds;
        } else if (r % 2) {
            point.after_ms = std::uniform_int_distribution<uint64_t>(0, horizon_ms)(random);
        } else {
            point.after_calls = std::uniform_int_distribution<size_t>(0, 2 * kKinds)(random);
            point.then_us = std::uniform_int_distribution<uint64_t>(0, 3000)(random);
        }
        const Run run = KillOne(next, point);
        if (r == 0) horizon_ms = std::max<uint64_t>(run.killed_after_ms, 50);
        max_wait_ms = std::max(max_wait_ms, run.mutex_wait_ms);
        calls += run.done.size();

        // Every start that got as far as reporting succeeded; every call
        // reported is one this healthy store allows.
        if (run.init) EXPECT_EQ(*run.init, StatusOk);
        else ++kills_before_init;
        for (const auto& [i, status] : run.done) {
            const Call call = CallAt(i);
            if (call.kind == Kind::Install) {
                EXPECT_EQ(status, StatusOk) << "install " << i;
                for (int e = 0; e < kEntries; ++e) whole.insert(e);
            } else {
                EXPECT_TRUE(status == StatusOk || status == StatusSelectionUnchanged || status == StatusNoMatchingFilter)
                    << "call " << i << " returned " << status;
            }
        }
        const uint64_t in_flight = run.done.empty() ? next : run.done.back().first + 1;
        const bool started = run.init.has_value();
        if (started) ++(CallAt(in_flight).kind == Kind::Install ? kills_in_install : kills_in_selection);

        // The files, checked by SQLite itself.
        for (const std::string& database : Databases(store_.dir()))
            EXPECT_EQ(IntegrityCheck(database), "ok") << database;

        // Every value reported as written is there; the call in flight left
        // either its value or the one before.
        for (Kind kind : {Kind::Room, Kind::Model, Kind::Class, Kind::Effect}) {
            std::optional<RawValue> expected;
            if (known.count(kind)) expected = known[kind];
            for (const auto& [i, status] : run.done)
                if (CallAt(i).kind == kind) expected = Written(CallAt(i));
            const std::optional<RawValue> actual = SelectionValue(kind);
            const bool in_flight_left_it = started && CallAt(in_flight).kind == kind && actual &&
                                           *actual == Written(CallAt(in_flight));
            if (expected) {
                EXPECT_TRUE(actual == expected || in_flight_left_it) << ValueOf(kind) << " lost its last write";
            }
            if (actual) known[kind] = *actual;
        }

        // Whole entries, and at most the one the install in flight was
        // writing, cut short after some value or not yet written again.
        const CatalogueState before = ReadCatalogue();
        const bool install_in_flight = started && CallAt(in_flight).kind == Kind::Install;
        EXPECT_LE(before.partial.size(), install_in_flight ? 1u : 0u);
        size_t lost = 0;
        for (int e : whole) lost += std::find(before.whole.begin(), before.whole.end(), e) == before.whole.end();
        EXPECT_LE(lost, install_in_flight ? 1u : 0u) << "whole entries went missing";

        // The next start succeeds and its audit removes the entries cut
        // short (they have no "FilePath"), and only those.
        {
            ScopedCurrentDirectory cwd(work_);
            ASSERT_EQ(ZCInitialise(), StatusOk);
            int32_t valid = -1;
            EXPECT_EQ(FilterIsValid(&valid), StatusOk);
            EXPECT_EQ(ZCUninitialise(), StatusOk);
        }
        const CatalogueState after = ReadCatalogue();
        EXPECT_EQ(after.whole, before.whole);
        EXPECT_TRUE(after.partial.empty());
        whole = std::set<int>(after.whole.begin(), after.whole.end());
        // The re-resolution repaired a record cut between its two values.
        const std::optional<RawValue> handle = GetValue(RootCurrentUser(), kSelectionKeyPath, kFilterHandleValue);
        const std::optional<RawValue> key = GetValue(RootCurrentUser(), kSelectionKeyPath, kFilterKeyValue);
        ASSERT_TRUE(handle && key);
        EXPECT_FALSE(*handle != Dword(-1) && *key != Field64("")) << "record names both a handle and a key";
        for (Kind kind : {Kind::Room, Kind::Model, Kind::Class, Kind::Effect})
            if (std::optional<RawValue> v = SelectionValue(kind)) known[kind] = *v;

        // The next helper goes on with the calls after the one in flight.
        next = in_flight + 1;
        if (HasFatalFailure()) return;
    }
    std::cout << "kills " << runs << ": " << kills_in_install << " during an install, " << kills_in_selection
              << " during a selection call, " << kills_before_init << " before the start had reported; calls reported "
              << calls << ", kill window " << horizon_ms
              << " ms, longest wait for the mutex after a kill " << max_wait_ms << " ms" << std::endl;
    EXPECT_LT(max_wait_ms, 5000u) << "another process waited for a mutex its holder had left by dying";
}

}  // namespace
}  // namespace zc::test::reliability
