// SPDX-License-Identifier: MIT
// A walk of many subkeys that opens each one and reads its values is served
// from what the walk has read ahead, and still sees every change made
// between two of its steps exactly as a walk reading each value on its own
// would: by another process or by this one, a value changed or deleted, a
// subkey added or removed, ahead of the walk or right after it; a writer
// that died between its commit and its count; a thread of this process
// writing while another walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_util.h"
#include "host/posix_fault_vfs.h"
#include "support/peer.h"

namespace zc::test {
namespace {

// More than one fetch of the store's cursor, so that a walk reads ahead
// both before its first value read (the first fetch) and with it.
constexpr int kEntries = 300;

std::string EntryName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "Entry%03d", i);
    return name;
}

// The subkeys of path with their value "V" (a number), or nothing for
// one that has none.
using Listing = std::vector<std::pair<std::string, std::optional<uint32_t>>>;

void MakeEntries(const std::string& path, int count) {
    ScopedGroup group(RootCurrentUser());
    for (int i = 0; i < count; ++i) {
        RegKey entry;
        ASSERT_EQ(Create(RootCurrentUser(), path + "\\" + EntryName(i), &entry), 0);
        ASSERT_EQ(SetDword(entry.get(), "V", static_cast<uint32_t>(i)), 0);
    }
    ASSERT_EQ(group.End(), 0);
    // A write elsewhere by another process: what this process wrote is
    // then known only from the store, as a catalogue that another process
    // installed.
    ASSERT_EQ(Peer::Run(Peer::PeerPath(), {"set-dword", "HKCU", "Software\\Zuro\\Elsewhere", "V", "1"}).out, "ok\n");
}

std::optional<uint32_t> ValueOf(HKey entry) {
    const Read read = ReadValue(entry, "V");
    if (read.rc != kErrorSuccess || read.bytes.size() != 4) return std::nullopt;
    uint32_t value = 0;
    std::memcpy(&value, read.bytes.data(), 4);
    return value;
}

// Where between two steps of a walk a change comes.
enum class When {
    kAfterStep,   // the subkey at index was read and closed
    kBeforeOpen,  // the subkey at index was reported, not yet opened
    kBeforeRead,  // it was opened, its value not yet read
};

// Walks path as the catalogue's walks do: each subkey reported is opened by
// its full path from the root, read and closed; one that can no longer be
// opened or read is listed without a value. between(index, when) runs at
// each point of each step.
template <typename Between>
Listing Walk(const std::string& path, Between between) {
    Listing seen;
    RegKey parent;
    EXPECT_EQ(Open(RootCurrentUser(), path, &parent), 0);
    for (uint32_t index = 0;; ++index) {
        char name[64];
        uint32_t length = sizeof name;
        const int32_t rc = host().RegEnumKeyEx(parent.get(), index, name, &length, nullptr);
        if (rc == kErrorNoMoreItems) break;
        if (rc != kErrorSuccess) {
            ADD_FAILURE() << "RegEnumKeyEx at " << index << " gave " << rc;
            break;
        }
        between(index, When::kBeforeOpen);
        RegKey entry;
        if (Open(RootCurrentUser(), path + "\\" + name, &entry) != kErrorSuccess) {
            seen.emplace_back(name, std::nullopt);
        } else {
            between(index, When::kBeforeRead);
            seen.emplace_back(name, ValueOf(entry.get()));
        }
        entry.Close();
        between(index, When::kAfterStep);
    }
    return seen;
}

Listing WalkOf(const std::string& path) {
    return Walk(path, [](uint32_t, When) {});
}

class WalkReadAhead : public StoreTest {};

TEST_F(WalkReadAhead, AChangeBetweenTwoStepsIsSeenAsAWalkReadingEachValueWouldSeeIt) {
    enum class Kind { kValueChanged, kValueMadeLarge, kValueDeleted, kEntryRemoved, kEntryAdded };
    struct Change {
        const char* what;
        Kind kind;
    };
    const Change changes[] = {
        {"a value changed", Kind::kValueChanged},
        {"a value made larger than the store keeps in memory", Kind::kValueMadeLarge},
        {"a value deleted", Kind::kValueDeleted},
        {"an entry removed", Kind::kEntryRemoved},
        {"an entry added", Kind::kEntryAdded},
    };
    // At step 3 the walk has read ahead a few subkeys of its first fetch;
    // at 150, its second fetch read the value with each subkey. After the
    // step, the target is the next subkey, one inside what was read ahead,
    // or one well beyond; within the step, the subkey of the step itself.
    struct Point {
        When when;
        int offset;
    };
    const Point points[] = {{When::kAfterStep, 1},  {When::kAfterStep, 3},  {When::kAfterStep, 100},
                            {When::kBeforeOpen, 0}, {When::kBeforeRead, 0}};
    const int steps[] = {3, 150};
    const std::string kLarge(5000, 'x');
    int round = 0;
    for (const bool elsewhere : {true, false}) {
        for (const Change& change : changes) {
            for (const int step : steps) {
                for (const Point& point : points) {
                    const int target = step + point.offset;
                    SCOPED_TRACE(std::string(change.what) + (elsewhere ? " by another process" : " by this process") +
                                 " at step " + std::to_string(step) + " (" + std::to_string(int(point.when)) +
                                 "), at " + std::to_string(target));
                    const std::string path = "Software\\Zuro\\Walk\\Round" + std::to_string(++round);
                    MakeEntries(path, kEntries);
                    // Added right after the target.
                    const std::string name =
                        change.kind == Kind::kEntryAdded ? EntryName(target) + "a" : EntryName(target);
                    const std::string entry = path + "\\" + name;
                    const Listing before = WalkOf(path);  // this process knows the key well
                    ASSERT_EQ(before.size(), static_cast<size_t>(kEntries));

                    const Listing seen = Walk(path, [&](uint32_t index, When when) {
                        if (index != static_cast<uint32_t>(step) || when != point.when) return;
                        if (elsewhere) {
                            std::vector<std::string> args;
                            switch (change.kind) {
                                case Kind::kValueChanged:
                                case Kind::kEntryAdded:
                                    args = {"set-dword", "HKCU", entry, "V", "7777"};
                                    break;
                                case Kind::kValueMadeLarge:
                                    args = {"set-sz", "HKCU", entry, "V", kLarge};
                                    break;
                                case Kind::kValueDeleted:
                                    args = {"delete-value", "HKCU", entry, "V"};
                                    break;
                                case Kind::kEntryRemoved:
                                    args = {"delete-key", "HKCU", entry};
                                    break;
                            }
                            const Peer::Result r = Peer::Run(Peer::PeerPath(), args);
                            ASSERT_EQ(r.out, "ok\n");
                            return;
                        }
                        RegKey key;
                        switch (change.kind) {
                            case Kind::kValueChanged:
                            case Kind::kEntryAdded:
                                ASSERT_EQ(Create(RootCurrentUser(), entry, &key), 0);
                                ASSERT_EQ(SetDword(key.get(), "V", 7777), 0);
                                break;
                            case Kind::kValueMadeLarge:
                                ASSERT_EQ(Open(RootCurrentUser(), entry, &key, kKeyAllAccess), 0);
                                ASSERT_EQ(SetBytes(key.get(), "V", kRegSz, kLarge + std::string(1, '\0')), 0);
                                break;
                            case Kind::kValueDeleted:
                                ASSERT_EQ(Open(RootCurrentUser(), entry, &key, kKeyAllAccess), 0);
                                ASSERT_EQ(host().RegDeleteValue(key.get(), "V"), 0);
                                break;
                            case Kind::kEntryRemoved:
                                ASSERT_EQ(Open(RootCurrentUser(), path, &key, kKeyAllAccess), 0);
                                ASSERT_EQ(host().RegDeleteKey(key.get(), name.c_str()), 0);
                                break;
                        }
                    });

                    // What the store holds now.
                    Listing model = before;
                    switch (change.kind) {
                        case Kind::kValueChanged:
                            model[target].second = 7777;
                            break;
                        case Kind::kValueMadeLarge:  // not a number
                        case Kind::kValueDeleted:
                            model[target].second = std::nullopt;
                            break;
                        case Kind::kEntryRemoved:
                            model.erase(model.begin() + target);
                            break;
                        case Kind::kEntryAdded:
                            model.insert(model.begin() + target + 1, {name, 7777});
                            break;
                    }
                    const Listing after = WalkOf(path);
                    EXPECT_EQ(after, model);
                    // Up to the step as before; the step's own subkey as it
                    // was when it was read (gone: no value); after it, as the
                    // store now holds it. Subkeys go by index, so once the
                    // step's own is gone its successor takes its index, and
                    // the walk's next step passes over it.
                    Listing expected(before.begin(), before.begin() + step + 1);
                    bool passed_over = true;
                    if (point.when != When::kAfterStep) {
                        auto now = std::find_if(after.begin(), after.end(),
                                                [&](const auto& row) { return row.first == before[step].first; });
                        expected.back().second = now == after.end() ? std::nullopt : now->second;
                        passed_over = now != after.end();
                    }
                    for (const auto& row : after) {
                        if (row.first <= before[step].first) continue;
                        if (!passed_over) {
                            passed_over = true;
                            continue;
                        }
                        expected.push_back(row);
                    }
                    EXPECT_EQ(seen, expected);
                }
            }
        }
    }
}

TEST_F(WalkReadAhead, AWriterKilledBetweenItsCommitAndItsCountLeavesTheWalkReadingTheStore) {
    constexpr int kEndedAtCommit = 42;
    FaultVfs& vfs = FaultVfs::Install();  // before this test's connections open
    const std::string path = "Software\\Zuro\\Walk\\Killed";
    MakeEntries(path, kEntries);
    ASSERT_EQ(WalkOf(path).size(), static_cast<size_t>(kEntries));

    constexpr int kStep = 150;
    const std::vector<int> targets = {kStep + 1, kStep + 2, kStep + 50};
    const Listing seen = Walk(path, [&](uint32_t index, When when) {
        if (index != kStep || when != When::kAfterStep) return;
        for (const int target : targets) {
            Peer writer([&] {
                RegKey key;
                if (Open(RootCurrentUser(), path + "\\" + EntryName(target), &key, kKeyAllAccess) != 0) return 1;
                vfs.ExitAtCommit("/user.db", kEndedAtCommit);
                SetDword(key.get(), "V", 5000 + static_cast<uint32_t>(target));
                return 2;
            });
            const Peer::Exit exit = writer.Wait();
            ASSERT_TRUE(exit.exited);
            ASSERT_EQ(exit.code, kEndedAtCommit);
        }
    });
    ASSERT_EQ(seen.size(), static_cast<size_t>(kEntries));
    for (int i = 0; i < kEntries; ++i) {
        const bool written = i == targets[0] || i == targets[1] || i == targets[2];
        EXPECT_EQ(seen[i].second, static_cast<uint32_t>(written ? 5000 + i : i)) << seen[i].first;
    }
}

// Another thread of this process rewrites every value, round after round,
// while walks go on: a walk never reads a value older than the round
// finished before its step, nor one newer than the round begun.
TEST_F(WalkReadAhead, AWalkRacingAThreadOfThisProcessNeverReadsAValueOlderThanTheLastWrite) {
    const std::string path = "Software\\Zuro\\Walk\\Raced";
    MakeEntries(path, kEntries);
    std::atomic<uint32_t> begun{0};
    std::atomic<uint32_t> finished{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Values i + 1000 * round, written backwards, against the walk.
        for (uint32_t round = 1; !stop.load(); ++round) {
            begun.store(round);
            for (int i = kEntries - 1; i >= 0 && !stop.load(); i -= 7) {
                RegKey key;
                if (Open(RootCurrentUser(), path + "\\" + EntryName(i), &key, kKeyAllAccess) != 0 ||
                    SetDword(key.get(), "V", static_cast<uint32_t>(i) + 1000 * round) != 0) {
                    ADD_FAILURE() << "the writer failed at " << i;
                    return;
                }
            }
            finished.store(round);
        }
    });
    // Some walks, and as many as it takes for the writer to finish rounds
    // among them (within a bound: a writer that failed finishes none).
    constexpr uint32_t kRounds = 3;
    for (int walk = 0; walk < 20 || (finished.load() < kRounds && walk < 20000); ++walk) {
        RegKey parent;
        ASSERT_EQ(Open(RootCurrentUser(), path, &parent), 0);
        for (uint32_t index = 0;; ++index) {
            char name[64];
            uint32_t length = sizeof name;
            if (host().RegEnumKeyEx(parent.get(), index, name, &length, nullptr) != kErrorSuccess) break;
            const uint32_t done = finished.load();
            RegKey entry;
            ASSERT_EQ(Open(RootCurrentUser(), path + "\\" + name, &entry), 0);
            const std::optional<uint32_t> value = ValueOf(entry.get());
            const uint32_t started = begun.load();
            ASSERT_TRUE(value.has_value()) << name;
            ASSERT_EQ(*value % 1000, index);
            const uint32_t round = *value / 1000;
            // Entries the writer passes over keep older rounds.
            if (index % 7 == (kEntries - 1) % 7) {
                EXPECT_GE(round, done) << name;
            }
            EXPECT_LE(round, started) << name;
        }
    }
    stop.store(true);
    writer.join();
    EXPECT_GE(finished.load(), kRounds);
}

}  // namespace
}  // namespace zc::test
