// SPDX-License-Identifier: MIT
// The POSIX store itself: where its files go and with which modes, what a
// damaged or foreign file at its place does, fork, and changes made through
// a second connection.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/host_test_util.h"
#include "host/posix_host_util.h"
#include "platform/posix/files/host_locations.h"
#include "platform/posix/host/posix_host.h"
#include "support/peer.h"

namespace zc::test {
namespace {

namespace fs = std::filesystem;

// Drives the POSIX host through registry, mutex, event and notification calls, then checks the
// outcome from outside that host: file modes and bytes, a separate process, a forked child, or a
// second host on the same directory. Tests about file placement or damage build their own host on
// a subdirectory of the fixture's store, while tests about sharing use the fixture's host and aim
// the other party at the same files. Where bytes or modes are compared, the host lives in an inner
// block, so it is destroyed before the files are examined.
class PosixStore : public StoreTest {
protected:
    // The name must be relative, since joining an absolute path would drop the store directory and
    // lead the test outside it.
    std::string Path(const std::string& name) const { return (fs::path(store_.dir()) / name).string(); }
};

// Takes the host explicitly so that a test can write through one other than the fixture's. The
// value is passed as its four bytes in memory, in the machine's own byte order.
int32_t SetDwordOn(Host& h, HKey key, const char* name, uint32_t value) {
    return h.RegSetValueEx(key, name, kRegDword, reinterpret_cast<const uint8_t*>(&value), sizeof value);
}

TEST_F(PosixStore, FilesGetTheirModesWhateverTheUmask) {
    // A cleared umask masks nothing, so the modes seen below are the ones the host itself asked
    // for. It applies to the whole process, hence the restore before the checks.
    mode_t old_umask = umask(0);
    std::string dir = Path("fresh/store");
    {
        auto h = CreatePosixHost(dir);
        HKey key = nullptr;
        ASSERT_EQ(h->RegCreateKeyEx(RootCurrentUser(), "Software\\Zuro", 0, kKeyAllAccess, &key), 0);
        ASSERT_EQ(SetDwordOn(*h, key, "V", 1), 0);
        h->RegCloseKey(key);
        // Each root has a database of its own, so each needs a write before its files exist; the
        // mutex below adds the lock file.
        ASSERT_EQ(SetDwordOn(*h, RootLocalMachine(), "V", 1), 0);
        HObject mutex = nullptr;
        ASSERT_EQ(h->CreateMutex("ZCRegMutex", &mutex), 0);
        h->CloseHandle(mutex);
    }
    umask(old_umask);
    // Neither level of fresh/store existed, so the host's mode has to reach the parent directory
    // it made on the way and not just the last one.
    EXPECT_EQ(Mode(Path("fresh")), 0700);
    EXPECT_EQ(Mode(dir), 0700);
    EXPECT_EQ(Mode(dir + "/user.db"), 0600);
    // Looked up after the host is gone, so the write-ahead log and its shared-memory file must
    // outlive the host's connection as well as carry the database's mode.
    EXPECT_EQ(Mode(dir + "/user.db-wal"), 0600);
    EXPECT_EQ(Mode(dir + "/user.db-shm"), 0600);
    EXPECT_EQ(Mode(dir + "/user.bell"), 0600);
    EXPECT_EQ(Mode(dir + "/machine.db"), 0644);
    EXPECT_EQ(Mode(dir + "/machine.db-wal"), 0644);
    EXPECT_EQ(Mode(dir + "/machine.bell"), 0644);
    EXPECT_EQ(Mode(dir + "/ZCRegMutex.lock"), 0600);
}

TEST_F(PosixStore, MutexNamesCannotLeaveTheLockDirectory) {
    std::string dir = Path("locks");
    auto h = CreatePosixHost(dir);
    HObject mutex = nullptr;
    // Mixes parent steps with both kinds of slash, so a name pasted into a path unchanged would
    // point out of the directory.
    ASSERT_EQ(h->CreateMutex("../../escape/..\\x", &mutex), 0);
    h->CloseHandle(mutex);
    EXPECT_FALSE(fs::exists(Path("escape")));
    // The iterator does not descend, so a count of one means the whole name became a single file
    // directly in the lock directory. A lock placed in a subdirectory would leave the count at
    // zero.
    size_t locks = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".lock") ++locks;
    }
    EXPECT_EQ(locks, 1u);
}

TEST_F(PosixStore, DefaultLocationsFollowTheEnvironment) {
    {
        // The override gathers both roots and the locks in one directory. The block ends its scope
        // before the variable is changed again for the cases below.
        ScopedEnv registry("ZC_REGISTRY_DIR", "/srv/zc");
        posix::HostLocations at = posix::DefaultLocations();
        EXPECT_EQ(at.user.database, "/srv/zc/user.db");
        EXPECT_EQ(at.machine.database, "/srv/zc/machine.db");
        EXPECT_EQ(at.lock_directory, "/srv/zc");
    }
    ScopedEnv registry("ZC_REGISTRY_DIR", nullptr);
    {
        ScopedEnv state("XDG_STATE_HOME", "/state/home");
        posix::HostLocations at = posix::DefaultLocations();
        EXPECT_EQ(at.user.database, "/state/home/zurocontrol/user.db");
        EXPECT_EQ(at.user.directory_mode, 0700u);
        EXPECT_EQ(at.user.file_mode, 0600u);
        EXPECT_EQ(at.lock_directory, "/state/home/zurocontrol");
        EXPECT_EQ(at.machine.database, "/var/lib/zurocontrol/machine.db");
        EXPECT_EQ(at.machine.directory_mode, 0755u);
        EXPECT_EQ(at.machine.file_mode, 0644u);
    }
    // An absent, empty or relative state directory falls back to .local/state under HOME. The cast
    // gives the list one element type, which a bare nullptr beside string literals would prevent.
    for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/state"}) {
        ScopedEnv state("XDG_STATE_HOME", ignored);
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(posix::DefaultLocations().user.database, "/home/someone/.local/state/zurocontrol/user.db");
    }
}

TEST_F(PosixStore, ProcessWithoutRegistryDirUsesTheUsersStateDirectory) {
    std::string state = Path("state");
    std::string home = Path("home");
    {
        // The registry directory is passed as an empty string, which has to count as no override.
        // Replies are expected in the order of the commands: the write first, then the lock.
        Peer peer({"set-dword", "HKCU", "Software\\Zuro", "V", "1", "lock-mutex", "ZCRegMutex"},
                  {{"ZC_REGISTRY_DIR", ""}, {"XDG_STATE_HOME", state}, {"HOME", home}});
        EXPECT_TRUE(peer.Expect("ok"));
        EXPECT_TRUE(peer.Expect("locked 0"));
    }
    EXPECT_EQ(Mode(state + "/zurocontrol"), 0700);
    EXPECT_EQ(Mode(state + "/zurocontrol/user.db"), 0600);
    EXPECT_EQ(Mode(state + "/zurocontrol/ZCRegMutex.lock"), 0600);
    // A usable XDG_STATE_HOME settles the location alone, so nothing may have been created under
    // HOME yet. The next peer empties that variable and must build the whole path below HOME
    // itself.
    EXPECT_FALSE(fs::exists(home));
    {
        Peer peer({"set-dword", "HKCU", "Software\\Zuro", "V", "1"},
                  {{"ZC_REGISTRY_DIR", ""}, {"XDG_STATE_HOME", ""}, {"HOME", home}});
        EXPECT_TRUE(peer.Expect("ok"));
    }
    EXPECT_EQ(Mode(home + "/.local/state/zurocontrol/user.db"), 0600);
    EXPECT_EQ(Mode(home + "/.local/state/zurocontrol"), 0700);
}

// ---- Damaged and foreign files -----------------------------------------------------

// Every registry call on the user root fails with 1009 and none crashes.
void ExpectUnusableUserRoot(Host& h) {
    HKey key = nullptr;
    EXPECT_EQ(h.RegCreateKeyEx(RootCurrentUser(), "Software", 0, kKeyAllAccess, &key), kErrorBadDatabase);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(h.RegOpenKeyEx(RootCurrentUser(), "Software", 0, kKeyRead, &key), kErrorBadDatabase);
    // A null subkey asks for the root itself, which must fail as well: there is no key to hand out
    // when the database is unusable.
    EXPECT_EQ(h.RegOpenKeyEx(RootCurrentUser(), nullptr, 0, kKeyRead, &key), kErrorBadDatabase);
    EXPECT_EQ(h.RegOpenKey(RootCurrentUser(), "Software", &key), kErrorBadDatabase);
    EXPECT_EQ(key, nullptr);
    uint32_t size = 0;
    EXPECT_EQ(h.RegQueryValueEx(RootCurrentUser(), "V", nullptr, nullptr, &size), kErrorBadDatabase);
    EXPECT_EQ(SetDwordOn(h, RootCurrentUser(), "V", 1), kErrorBadDatabase);
    EXPECT_EQ(h.RegDeleteValue(RootCurrentUser(), "V"), kErrorBadDatabase);
    EXPECT_EQ(h.RegDeleteKey(RootCurrentUser(), "Software"), kErrorBadDatabase);
    char name[64];
    uint32_t length = sizeof name;
    EXPECT_EQ(h.RegEnumKeyEx(RootCurrentUser(), 0, name, &length, nullptr), kErrorBadDatabase);
    // The length is both input and output, so it is set back to the full buffer whatever the
    // previous call stored there.
    length = sizeof name;
    EXPECT_EQ(h.RegEnumValue(RootCurrentUser(), 0, name, &length, nullptr, nullptr, nullptr), kErrorBadDatabase);
    HObject event = nullptr;
    // Events do not depend on the store, so creating one still succeeds and only the registration
    // on the root fails.
    ASSERT_EQ(h.CreateEvent(&event), 0);
    EXPECT_EQ(h.RegNotifyChangeKeyValue(RootCurrentUser(), true, kNotifyChangeLastSet, event, true), kErrorBadDatabase);
    h.CloseHandle(event);
}

TEST_F(PosixStore, GarbageAtTheStorePathIsReportedAndLeftAlone) {
    std::string dir = Path("garbage");
    fs::create_directories(dir);
    std::string garbage;
    // Comes to about 77 KB of text. SQLite takes an empty file for a new database, so the file
    // needs real content without a database header to be refused.
    for (int i = 0; i < 3000; ++i) garbage += "not a registry store " + std::to_string(i) + "\n";
    // The temporary stream closes at the end of this statement, so the bytes are on file before a
    // host opens it.
    std::ofstream(dir + "/user.db", std::ios::binary) << garbage;
    {
        auto h = CreatePosixHost(dir);
        ExpectUnusableUserRoot(*h);
        // The other root is a file of its own and works.
        EXPECT_EQ(SetDwordOn(*h, RootLocalMachine(), "V", 1), 0);
    }
    EXPECT_EQ(Slurp(dir + "/user.db"), garbage);
    EXPECT_FALSE(fs::exists(dir + "/user.db-wal"));
}

TEST_F(PosixStore, ForeignDatabaseIsReportedAndLeftAlone) {
    std::string dir = Path("foreign");
    fs::create_directories(dir);
    std::string path = dir + "/user.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // SQLite opens this file without complaint, so the refusal has to come from the host finding
    // that the content is not its own.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE photos(id INTEGER, data BLOB); INSERT INTO photos VALUES(1, x'00ff');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::string before = Slurp(path);
    {
        auto h = CreatePosixHost(dir);
        ExpectUnusableUserRoot(*h);
    }
    EXPECT_EQ(Slurp(path), before);
}

TEST_F(PosixStore, DirectoryAtTheStorePathIsReported) {
    std::string dir = Path("dir");
    // Makes user.db itself a directory, so opening it as a database file cannot work.
    fs::create_directories(dir + "/user.db");
    auto h = CreatePosixHost(dir);
    ExpectUnusableUserRoot(*h);
}

TEST_F(PosixStore, DamagedPagesGiveErrorsNotCrashes) {
    std::string dir = Path("damaged");
    {
        auto h = CreatePosixHost(dir);
        HKey key = nullptr;
        ASSERT_EQ(h->RegCreateKeyEx(RootCurrentUser(), "Software\\Zuro\\Filters", 0, kKeyAllAccess, &key), 0);
        for (int i = 0; i < 300; ++i) {
            HKey child = nullptr;
            std::string name = "{" + std::to_string(i) + "}";
            ASSERT_EQ(h->RegCreateKeyEx(key, name.c_str(), 0, kKeyAllAccess, &child), 0);
            ASSERT_EQ(SetDwordOn(*h, child, "V", static_cast<uint32_t>(i)), 0);
            h->RegCloseKey(child);
        }
        h->RegCloseKey(key);
    }
    // Fold the WAL in, then overwrite pages past the header.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/user.db").c_str(), &db), SQLITE_OK);
        // SQLite prefers a page's newer copy in the log to the one in the main file. Without this
        // checkpoint the damage written below could go unread.
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    {
        std::fstream file(dir + "/user.db", std::ios::in | std::ios::out | std::ios::binary);
        // A fixed seed gives the same damage on each run, so a failure can be repeated.
        std::mt19937 random(7);
        for (int page = 2; page < 12; ++page) {
            // Page 2 is hit from byte 8292 to 10291 and page 11 from 45156 to 47155. With
            // 4096-byte pages, the first 100 bytes of each stay intact, so a page can still look
            // valid while its content is not.
            file.seekp(page * 4096 + 100);
            for (int i = 0; i < 2000; ++i) file.put(static_cast<char>(random()));
        }
    }
    std::string damaged = Slurp(dir + "/user.db");
    {
        // Reads only: each call comes back with a result of the registry's
        // own, and the file is not rewritten behind the caller's back.
        auto h = CreatePosixHost(dir);
        HKey key = nullptr;
        int32_t rc = h->RegOpenKeyEx(RootCurrentUser(), "Software\\Zuro\\Filters", 0, kKeyRead, &key);
        // Which rows the damage reaches is not fixed here, so success, a missing key and a bad
        // database are all accepted. Any other code, or a crash, fails the test.
        EXPECT_TRUE(rc == 0 || rc == kErrorFileNotFound || rc == kErrorBadDatabase) << rc;
        if (rc == 0) {
            // Goes beyond the 300 keys created so that an undamaged listing reaches its end, and
            // bounds the walk should damaged pages keep yielding names.
            for (uint32_t i = 0; i < 400; ++i) {
                char name[64];
                uint32_t length = sizeof name;
                rc = h->RegEnumKeyEx(key, i, name, &length, nullptr);
                EXPECT_TRUE(rc == 0 || rc == kErrorNoMoreItems || rc == kErrorBadDatabase) << rc;
                if (rc != 0) break;
                HKey child = nullptr;
                // A failed open is passed over, since a name listed from a damaged store need not
                // lead to a key.
                if (h->RegOpenKeyEx(key, name, 0, kKeyRead, &child) == 0) {
                    uint32_t size = 0;
                    rc = h->RegQueryValueEx(child, "V", nullptr, nullptr, &size);
                    EXPECT_TRUE(rc == 0 || rc == kErrorFileNotFound || rc == kErrorBadDatabase) << rc;
                    h->RegCloseKey(child);
                }
            }
            h->RegCloseKey(key);
        }
    }
    EXPECT_EQ(Slurp(dir + "/user.db"), damaged);
}

// ---- Fork -------------------------------------------------------------------------------

TEST_F(PosixStore, ForkedChildUsesTheStoreAndAMutexOfItsOwn) {
    RegKey key;
    ASSERT_EQ(Create(RootCurrentUser(), "Software\\Fork", &key), 0);
    ASSERT_EQ(SetDword(key.get(), "Parent", 1), 0);
    ObjectHandle mutex;
    ASSERT_EQ(host().CreateMutex("ZCRegMutex", mutex.out()), 0);
    // The parent owns the mutex across the fork, which is what the child's zero-timeout wait
    // probes.
    ASSERT_EQ(host().WaitForSingleObject(mutex.get(), kInfinite), kWaitObject0);

    HKey parent_key = key.get();
    HObject parent_mutex = mutex.get();
    ForkedChild child([&](const ForkedChild::Say&) -> std::string {
        // The inherited handles work, on a connection and a lock file of the child's own.
        if (ReadValue(parent_key, "Parent").bytes != DwordBytes(1)) return "cannot read through the parent's handle";
        if (SetDword(parent_key, "Child", 2) != 0) return "cannot write";
        // A timeout shows that the child did not inherit ownership and sees the lock as held by
        // someone else.
        if (host().WaitForSingleObject(parent_mutex, 0) != kWaitTimeout) return "the parent's lock came along";
        return "";
    });
    EXPECT_EQ(child.Verdict(), "PASS");
    EXPECT_EQ(ReadValue(key.get(), "Child").bytes, DwordBytes(2));
    // Succeeds only for the owner, so neither the child's wait nor its exit may have cost the
    // parent its lock.
    EXPECT_EQ(host().ReleaseMutex(mutex.get()), 0);
}

// ---- Changes through another connection --------------------------------------------

// As IndexStaysExactWhileKeysComeAndGo, with the changes made through a
// second host on the same directory: another connection, as another
// process would be.
TEST_F(PosixStore, EnumerationStaysExactWhileAnotherConnectionChangesKeys) {
    auto other = CreatePosixHost(store_.dir());
    HKey theirs = nullptr;
    ASSERT_EQ(other->RegCreateKeyEx(RootCurrentUser(), "Software\\Enum", 0, kKeyAllAccess, &theirs), 0);
    RegKey mine;
    ASSERT_EQ(Open(RootCurrentUser(), "Software\\Enum", &mine, kKeyAllAccess), 0);

    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        return s;
    };
    // The model is kept in the order the listing must have: text order with ASCII letters folded
    // to upper case. So n10 comes before n2.
    auto less = [&](const std::string& a, const std::string& b) { return upper(a) < upper(b); };
    std::vector<std::string> model;
    std::mt19937 random(99);
    uint32_t next = 0;
    for (int step = 0; step < 1500; ++step) {
        // Of ten values, 0 to 2 create, 3 and 4 delete, 5 writes a value and 6 to 9 enumerate.
        // With no keys to delete, 3 and 4 become value writes.
        int action = static_cast<int>(random() % 10);
        bool through_other = random() % 2;
        if (action < 3) {
            std::string name = "n" + std::to_string(random() % 200);
            HKey child = nullptr;
            int32_t rc = through_other ? other->RegCreateKeyEx(theirs, name.c_str(), 0, kKeyAllAccess, &child)
                                       : host().RegCreateKeyEx(mine.get(), name.c_str(), 0, kKeyAllAccess, &child);
            ASSERT_EQ(rc, 0);
            (through_other ? *other : host()).RegCloseKey(child);
            auto at = std::lower_bound(model.begin(), model.end(), name, less);
            // Only 200 names are in use, so a create often meets an existing key. That succeeds by
            // opening it and must not add a second entry to the model.
            if (at == model.end() || upper(*at) != upper(name)) model.insert(at, name);
        } else if (action < 5 && !model.empty()) {
            size_t victim = random() % model.size();
            int32_t rc = through_other ? other->RegDeleteKey(theirs, model[victim].c_str())
                                       : host().RegDeleteKey(mine.get(), model[victim].c_str());
            ASSERT_EQ(rc, 0);
            model.erase(model.begin() + static_cast<ptrdiff_t>(victim));
        } else if (action < 6) {
            // A value write elsewhere changes the store but not the listing.
            ASSERT_EQ(SetDwordOn(*other, RootCurrentUser(), "Tick", static_cast<uint32_t>(step)), 0);
        } else {
            // Values 6 to 8 carry on from the last index, as a caller walking the keys would, and
            // 9 jumps. With 5 keys the jump lands on 0 to 6, so 5 and 6 ask past the end.
            uint32_t index = action < 9 ? next : static_cast<uint32_t>(random() % (model.size() + 2));
            char name[64];
            uint32_t length = sizeof name;
            int32_t rc = host().RegEnumKeyEx(mine.get(), index, name, &length, nullptr);
            if (index < model.size()) {
                ASSERT_EQ(rc, 0) << "step " << step;
                ASSERT_EQ(std::string(name, length), model[index]) << "step " << step << " index " << index;
            } else {
                ASSERT_EQ(rc, kErrorNoMoreItems) << "step " << step;
            }
            // The walk asks once past the end before starting over. With 3 keys, index 2 leads to
            // 3, which reports no more items, and then 4 exceeds 3 and gives 0.
            next = index + 1 > model.size() ? 0 : index + 1;
        }
    }
    other->RegCloseKey(theirs);
}

// A write rests on what this process knows only while nobody else has
// written since: the bytes a value already holds, kept out of its row, and
// the root's counters the write is numbered from.
TEST_F(PosixStore, AWriteAfterAnotherProcessesIsNumberedAndStoredAfresh) {
    const char kPath[] = "Software\\Zuro\\Known";
    RegKey key;
    ASSERT_EQ(Create(RootCurrentUser(), kPath, &key), 0);
    ObjectHandle event;
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    for (const bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "in a group" : "alone");
        ASSERT_EQ(SetDword(key.get(), "V", 1), 0);
        ASSERT_EQ(SetDword(key.get(), "W", 1), 0);
        // Reading the value back lets this process remember 1, so the peer's write of 2 makes that
        // memory stale.
        ASSERT_EQ(ReadValue(key.get(), "V").bytes, DwordBytes(1));  // known here
        ASSERT_TRUE(Peer::Run(Peer::PeerPath(), {"set-dword", "HKCU", kPath, "V", "2"}).exit.exited);
        // Armed on what the other process left.
        ASSERT_EQ(host().RegNotifyChangeKeyValue(key.get(), false, kNotifyChangeLastSet, event.get(), true), 0);
        {
            std::optional<ScopedGroup> group;
            if (grouped) group.emplace(RootCurrentUser());
            // Skipping this write as unchanged, on the strength of the remembered 1, would leave
            // the peer's 2 in the store. The group, if there is one, ends with this block, before
            // another process reads.
            ASSERT_EQ(SetDword(key.get(), "V", 1), 0);  // the bytes this process last knew
        }
        EXPECT_EQ(ReadInAnotherProcess("HKCU", kPath, "V"), "dword 1");
        // Numbered past the other process's write, so a change to the armed.
        EXPECT_EQ(host().WaitForSingleObject(event.get(), 10000), kWaitObject0);
        // A registration reports one change, so it is armed again. This time a different value
        // changes, with no foreign write in between.
        ASSERT_EQ(host().RegNotifyChangeKeyValue(key.get(), false, kNotifyChangeLastSet, event.get(), true), 0);
        ASSERT_EQ(SetDword(key.get(), "W", 2), 0);
        EXPECT_EQ(host().WaitForSingleObject(event.get(), 10000), kWaitObject0);
    }
}

TEST_F(PosixStore, HostsOnSeveralDirectoriesComeAndGoWithTheirThreads) {
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Host>> hosts;
        std::vector<HObject> events;
        for (int i = 0; i < 3; ++i) {
            // The directories are the same in each round, so later rounds reopen stores that
            // earlier hosts left behind.
            hosts.push_back(CreatePosixHost(Path("many" + std::to_string(i))));
            Host& h = *hosts.back();
            HObject event = nullptr;
            ASSERT_EQ(h.CreateEvent(&event), 0);
            ASSERT_EQ(h.RegNotifyChangeKeyValue(RootCurrentUser(), true, kNotifyChangeLastSet, event, true), 0);
            // From the second round on, V already holds 1, yet writing the same bytes must still
            // signal the event.
            ASSERT_EQ(SetDwordOn(h, RootCurrentUser(), "V", 1), 0);
            EXPECT_EQ(h.WaitForSingleObject(event, 10000), kWaitObject0);
            // Armed again with no write to follow, so the notification is still pending when the
            // hosts are destroyed.
            ASSERT_EQ(h.RegNotifyChangeKeyValue(RootCurrentUser(), true, kNotifyChangeLastSet, event, true), 0);
            events.push_back(event);
        }
        hosts.clear();  // armed notifications, open stores, running notifier threads: all torn down
    }
}

}  // namespace
}  // namespace zc::test
