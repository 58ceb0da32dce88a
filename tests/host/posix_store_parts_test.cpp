// SPDX-License-Identifier: MIT
// Parts of the POSIX host on their own: the access a key handle is granted,
// the write group's ownership and owed stamps, the handle tables, the
// cache and the doorbell's count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "host/posix_host_util.h"
#include "support/store.h"
#include "platform/posix/store/doorbell.h"
#include "platform/posix/process/handle_table.h"
#include "platform/posix/store/key_access.h"
#include "platform/posix/store/store_cache.h"
#include "platform/posix/store/write_group.h"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

TEST(PosixKeyAccess, RequestsMapToTheRightsGranted) {
    struct Case {
        uint32_t requested;
        bool writable;
        int32_t rc;
        uint32_t granted;
    };
    const Case cases[] = {
        {kKeyRead, true, 0, kKeyRead},
        {kKeyRead, false, 0, kKeyRead},
        {kKeyNotify, false, 0, kKeyNotify},
        {kKeyAllAccess, true, 0, kKeyAllAccess},
        {kKeyAllAccess, false, kErrorAccessDenied, 0},
        {kKeyWrite, false, kErrorAccessDenied, 0},
        {kKeySetValue, false, kErrorAccessDenied, 0},
        {posix::kDelete, false, kErrorAccessDenied, 0},
        {posix::kGenericRead, false, 0, kKeyRead},
        {posix::kGenericExecute, true, 0, kKeyRead},
        {posix::kGenericWrite, true, 0, kKeyWrite},
        {posix::kGenericWrite, false, kErrorAccessDenied, 0},
        {posix::kGenericAll, true, 0, kKeyAllAccess},
        {posix::kMaximumAllowed, true, 0, kKeyAllAccess},
        {posix::kMaximumAllowed, false, 0, kKeyRead},
        {posix::kMaximumAllowed | kKeySetValue, false, kErrorAccessDenied, 0},
        {0, true, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t granted = 0;
        EXPECT_EQ(posix::GrantAccess(c.requested, c.writable, &granted), c.rc)
            << std::hex << c.requested << " writable " << c.writable;
        if (c.rc == 0) {
            EXPECT_EQ(granted, c.granted) << std::hex << c.requested << " writable " << c.writable;
        }
    }
}

class PosixWriteGroupParts : public ::testing::Test {
protected:
    // Each member runs with the store's mutex held, as in the store.
    template <typename F>
    auto Locked(F f) {
        std::unique_lock lock(mutex_);
        return f(lock);
    }
    std::mutex mutex_;
    posix::WriteGroup group_;
};

TEST_F(PosixWriteGroupParts, OnlyTheOutermostEndOfTheOwnersGroupCommits) {
    Locked([&](auto& lock) { group_.Enter(lock); });
    Locked([&](auto& lock) { group_.Enter(lock); });
    EXPECT_TRUE(Locked([&](auto&) { return group_.Mine(); }));
    bool others_end = true;
    std::thread([&] { others_end = Locked([&](auto&) { return group_.Leave(); }); }).join();
    EXPECT_FALSE(others_end) << "another thread ended the group";
    EXPECT_FALSE(Locked([&](auto&) { return group_.Leave(); }));
    EXPECT_TRUE(Locked([&](auto&) { return group_.Leave(); }));
    Locked([&](auto&) {
        group_.Close();
        return 0;
    });
    EXPECT_FALSE(Locked([&](auto&) { return group_.Mine() || group_.Active(); }));
    EXPECT_FALSE(Locked([&](auto&) { return group_.Leave(); })) << "an end without its begin";
}

TEST_F(PosixWriteGroupParts, AnotherThreadWaitsForItsTurnUntilTheGroupCloses) {
    Locked([&](auto& lock) { group_.Enter(lock); });
    std::atomic<bool> turn{false};
    std::thread other([&] {
        Locked([&](auto& lock) {
            group_.AwaitTurn(lock);
            turn = true;
            return 0;
        });
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(turn);
    // The owner's own writes never wait.
    Locked([&](auto& lock) {
        group_.AwaitTurn(lock);
        return 0;
    });
    Locked([&](auto&) {
        EXPECT_TRUE(group_.Leave());
        group_.Close();
        return 0;
    });
    other.join();
    EXPECT_TRUE(turn);
}

TEST_F(PosixWriteGroupParts, OwedStampsOfAFailedCallAreDroppedAndTheOthersRaiseReads) {
    Locked([&](auto& lock) { group_.Enter(lock); });
    group_.CallBegun();
    group_.call_owed()->push_back({10, posix::ChangeKind::kValue, 5});
    group_.call_owed()->push_back({11, posix::ChangeKind::kName, 5});
    group_.CallSucceeded();
    group_.CallBegun();
    group_.call_owed()->push_back({10, posix::ChangeKind::kValue, 6});
    group_.call_owed()->push_back({12, posix::ChangeKind::kValue, 6});
    // That call failed: the next one begins without its stamps.
    group_.CallBegun();
    group_.call_owed()->push_back({10, posix::ChangeKind::kName, 7});
    group_.CallSucceeded();

    ASSERT_EQ(group_.owed().size(), 2u);
    posix::Stamps stamps{1, 2, 3, 4};
    group_.AddOwed(10, &stamps);
    EXPECT_EQ(stamps.vself, 1);
    EXPECT_EQ(stamps.vtree, 5);
    EXPECT_EQ(stamps.nself, 3);
    EXPECT_EQ(stamps.ntree, 7);
    posix::Stamps newer{9, 9, 9, 9};
    group_.AddOwed(11, &newer);
    EXPECT_EQ(newer.ntree, 9) << "owed stamps never lower what the store holds";
    posix::Stamps untouched{};
    group_.AddOwed(12, &untouched);
    EXPECT_EQ(untouched.vtree, 0);

    group_.Lost();
    EXPECT_TRUE(group_.owed().empty());
    EXPECT_TRUE(group_.Mine()) << "a lost transaction leaves the group open";
    Locked([&](auto&) {
        EXPECT_TRUE(group_.Leave());
        group_.Close();
        return 0;
    });
}

TEST_F(PosixWriteGroupParts, TheParentsGroupIsNoGroupOfAForkedChild) {
    Locked([&](auto& lock) { group_.Enter(lock); });
    ForkedChild child([&](const ForkedChild::Say&) -> std::string {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return "the mutex came locked";
        if (group_.Mine() || group_.Active()) return "the parent's group came along";
        group_.AwaitTurn(lock);  // would wait for ever for the parent's thread
        if (group_.Leave()) return "ended the parent's group";
        return "";
    });
    EXPECT_EQ(child.Verdict(), "PASS");
    EXPECT_TRUE(Locked([&](auto&) { return group_.Leave(); }));
    Locked([&](auto&) {
        group_.Close();
        return 0;
    });
}

TEST(PosixHandleTable, HandlesAreNeverReusedAndStaleOnesFindNothing) {
    posix::HandleTable<int, HObject> ints;
    posix::HandleTable<std::string, HFind> strings;
    std::set<uintptr_t> seen;
    for (int i = 0; i < 100; ++i) {
        HObject a = ints.Add(std::make_shared<int>(i));
        HFind b = strings.Add(std::make_shared<std::string>("s"));
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(a)).second);
        EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(b)).second) << "the same value in two tables";
        EXPECT_EQ(*ints.Find(a), i);
        EXPECT_EQ(ints.Take(a).use_count(), 1);
        EXPECT_EQ(ints.Find(a), nullptr);
        EXPECT_EQ(ints.Take(a), nullptr);
    }
    for (uintptr_t value : seen) {
        EXPECT_NE(value, reinterpret_cast<uintptr_t>(RootCurrentUser()));
        EXPECT_NE(value, reinterpret_cast<uintptr_t>(RootLocalMachine()));
    }
    EXPECT_EQ(ints.Find(nullptr), nullptr);
}

// The cache forgets whatever it knows once the count moves, also when the
// process's own ring was not the only one since it looked.
TEST(PosixStoreCache, KnowledgeLastsWhileTheCountStands) {
    struct Case {
        const char* what;
        void (*between)(posix::StoreCache&);  // after a value is filed under count 7
        bool kept;
    };
    const Case cases[] = {
        {"the count stands", [](posix::StoreCache& c) { c.Check(true, 7); }, true},
        {"another process rang", [](posix::StoreCache& c) { c.Check(true, 8); }, false},
        {"the count cannot be read", [](posix::StoreCache& c) { c.Check(false, 7); }, false},
        {"only this process rang",
         [](posix::StoreCache& c) {
             c.Rang(true, 7, 9);
             c.Check(true, 9);
         },
         true},
        {"another rang before this process did",
         [](posix::StoreCache& c) {
             c.Rang(true, 9, 11);
             c.Check(true, 11);
         },
         false},
        // The count this process's ring left is another's to move.
        {"another rang after this process did",
         [](posix::StoreCache& c) {
             c.Rang(true, 7, 9);
             c.Check(true, 11);
         },
         false},
        {"another announced before this process counted",
         [](posix::StoreCache& c) {
             c.Rang(false, 0, 0);
             c.Check(true, 11);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        posix::StoreCache cache;
        cache.Check(true, 7);
        cache.PutKey("SOFTWARE", 5, 1);
        cache.PutValue(5, "ROOMID", true, kRegDword, "abcd");
        c.between(cache);
        const posix::StoreCache::Value* value = cache.FindValue(5, "ROOMID");
        EXPECT_EQ(value != nullptr, c.kept);
        EXPECT_EQ(cache.FindKey(posix::kRootId, "SOFTWARE") != nullptr, c.kept);
        if (value) {
            EXPECT_EQ(value->data, "abcd");
        }
    }
}

TEST(PosixStoreCache, KeysAreFoundOnlyUnderAParentKnownToExist) {
    posix::StoreCache cache;
    cache.Check(true, 1);
    cache.PutKey("A\\B", 9, 8);
    EXPECT_EQ(cache.FindKey(8, "A\\B"), nullptr);  // parent 8 never seen
    cache.PutKey("A", 8, 1);
    ASSERT_NE(cache.FindKey(8, "A\\B"), nullptr);
    EXPECT_EQ(cache.FindKey(8, "A\\B")->id, 9);
    // A missing value is knowledge too; a large one is never kept.
    cache.PutValue(9, "GONE", false, 0, {});
    ASSERT_NE(cache.FindValue(9, "GONE"), nullptr);
    EXPECT_FALSE(cache.FindValue(9, "GONE")->present);
    cache.PutValue(9, "BIG", true, kRegBinary, std::string(posix::StoreCache::kLargestValue + 1, 'x'));
    EXPECT_EQ(cache.FindValue(9, "BIG"), nullptr);
}

TEST(PosixStoreCache, GrowsNoFurtherThanItsLimit) {
    posix::StoreCache cache;
    cache.Check(true, 1);
    const std::string data(1000, 'd');
    size_t kept = 0;
    for (int64_t key = 2; key < 2000; ++key) {
        cache.PutValue(key, "V", true, kRegBinary, data);
        if (key % 100 != 0) continue;
        kept = 0;
        for (int64_t k = 2; k <= key; ++k) kept += cache.FindValue(k, "V") != nullptr;
        ASSERT_LE(kept * data.size(), posix::StoreCache::kLimitBytes) << key;
    }
    EXPECT_GT(kept, 0u);  // still caching after starting over
    EXPECT_TRUE(cache.enabled());
}

// What a walk read ahead is found in whatever order it is asked for,
// interleaved across the values read, until this process writes one of
// them or the window moves on.
TEST(PosixStoreCache, ReadAheadIsFoundInAnyOrderUntilReplaced) {
    posix::StoreCache cache;
    cache.Check(true, 1);
    cache.OpenWindow(7, "A", "Z");
    ASSERT_FALSE(cache.ReadAheadOnce("CLASS"));
    for (int64_t key = 10; key < 20; ++key)
        ASSERT_TRUE(cache.PutWalked(key, "CLASS", key != 13, kRegDword, std::string(1, static_cast<char>(key))));
    ASSERT_FALSE(cache.ReadAheadOnce("PATH"));
    ASSERT_TRUE(cache.ReadAheadOnce("CLASS"));
    for (int64_t key = 10; key < 20; ++key)
        ASSERT_TRUE(cache.PutWalked(key, "PATH", true, kRegSz, "p" + std::to_string(key)));
    EXPECT_FALSE(cache.PutWalked(20, "NEVER READ AHEAD", true, kRegSz, "x"));

    const int64_t order[] = {10, 11, 19, 12, 10, 15, 14, 13, 18, 16, 17, 11};
    for (const int64_t key : order) {
        SCOPED_TRACE(key);
        const posix::StoreCache::Value* path = cache.FindWalked(key, "PATH");
        const posix::StoreCache::Value* klass = cache.FindWalked(key, "CLASS");
        ASSERT_NE(path, nullptr);
        ASSERT_NE(klass, nullptr);
        EXPECT_EQ(path->data, "p" + std::to_string(key));
        EXPECT_EQ(klass->present, key != 13);
        EXPECT_EQ(klass->data, std::string(1, static_cast<char>(key)));
    }
    EXPECT_EQ(cache.FindWalked(20, "CLASS"), nullptr);
    EXPECT_EQ(cache.FindWalked(10, "NEVER READ AHEAD"), nullptr);

    // This process's own write is newer than what was read ahead of it.
    cache.PutValue(15, "CLASS", true, kRegDword, "new");
    EXPECT_EQ(cache.FindWalked(15, "CLASS"), nullptr);
    ASSERT_NE(cache.FindValue(15, "CLASS"), nullptr);
    EXPECT_EQ(cache.FindValue(15, "CLASS")->data, "new");
    EXPECT_NE(cache.FindWalked(15, "PATH"), nullptr);
    EXPECT_NE(cache.FindWalked(16, "CLASS"), nullptr);

    cache.OpenWindow(7, "ZA", "ZZ");
    EXPECT_EQ(cache.FindWalked(16, "CLASS"), nullptr);
    EXPECT_FALSE(cache.ReadAheadOnce("CLASS"));  // read ahead anew over the new window
    ASSERT_TRUE(cache.PutWalked(30, "CLASS", true, kRegDword, "c"));
    EXPECT_NE(cache.FindWalked(30, "CLASS"), nullptr);
    cache.Check(true, 2);  // the count moved
    EXPECT_EQ(cache.FindWalked(30, "CLASS"), nullptr);
}

// Only a doorbell file that nobody but its owner (this user or root) may
// write is opened; any other is refused, and so has no count to read.
TEST(PosixDoorbell, CountsChangesOnlyInAFileOnlyItsOwnerMayWrite) {
    ScopedStore store;
    const std::string path = store.dir() + "/bell";
    for (const mode_t mode : {0600, 0644, 0620, 0602}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600)), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        const bool trusted = (mode & 022) == 0;
        posix::Doorbell writer;
        EXPECT_EQ(static_cast<bool>(writer.Open(path, true)), trusted);
        posix::Doorbell reader;
        const posix::StoreVerdict verdict = reader.Open(path, false);
        EXPECT_EQ(verdict.distrust, trusted ? posix::Distrust::kNone : posix::Distrust::kSharedWrite);
        EXPECT_EQ(reader.is_open(), trusted);
        EXPECT_EQ(writer.can_ring(), trusted);
        uint64_t before = 0;
        uint64_t after = 0;
        uint64_t count = 0;
        writer.Announce();
        EXPECT_FALSE(reader.Read(&count));  // a change under way
        EXPECT_EQ(writer.Count(&before, &after), trusted);
        EXPECT_EQ(reader.Read(&count), trusted);
        if (!trusted) continue;
        EXPECT_EQ(before, 0u);
        EXPECT_EQ(count, after);
        EXPECT_NE(count, before);
        writer.Announce();
        EXPECT_TRUE(writer.Count(&before, &after));
        EXPECT_EQ(before, count);
        ASSERT_TRUE(reader.Read(&count));
        EXPECT_EQ(count, after);
    }
}

// A writer that dies between its announce and its count, or is overtaken
// by the next writer's announce, leaves the count unreadable until the
// last writer to announce has counted; the count never comes back to a
// value a reader saw before.
TEST(PosixDoorbell, ReadsAsUnknownUntilTheLastWriterToAnnounceHasCounted) {
    ScopedStore store;
    const std::string path = store.dir() + "/bell";
    ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600)), 0);
    posix::Doorbell reader;  // opened once a writer has sized the file
    uint64_t seen = 0;
    uint64_t count = 0;
    uint64_t before = 0;
    uint64_t after = 0;
    {
        posix::Doorbell dead;
        dead.Open(path, true);
        reader.Open(path, false);
        dead.Announce();  // and never counts
    }
    EXPECT_FALSE(reader.Read(&count));
    posix::Doorbell first;
    first.Open(path, true);
    posix::Doorbell second;
    second.Open(path, true);
    first.Announce();
    EXPECT_FALSE(first.Count(&before, &after));  // the dead one's change is in this count too
    ASSERT_TRUE(reader.Read(&seen));

    first.Announce();
    second.Announce();  // after first's commit, before its count
    EXPECT_FALSE(first.Count(&before, &after));
    EXPECT_FALSE(reader.Read(&count));
    EXPECT_FALSE(second.Count(&before, &after));  // found first's announce, not an even count
    ASSERT_TRUE(reader.Read(&count));
    EXPECT_GT(count, seen);
}

}  // namespace
}  // namespace zc::test
