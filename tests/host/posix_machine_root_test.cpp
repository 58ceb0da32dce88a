// SPDX-License-Identifier: MIT
// The machine root as a user who may not write it: keys open for reading,
// every write and every request for write access is refused with 5, and
// notification still works. The user is a real one (nobody), entered by a
// forked child; the tests run as root and make the store as its owner.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/host_test_util.h"
#include "host/posix_host_util.h"
#include "platform/posix/host/posix_host.h"

namespace zc::test {
namespace {

namespace fs = std::filesystem;

// The parent of kEntry. The tests enumerate it, watch it, or create it in a store of their own.
const char kFilters[] = "Software\\Zuro\\ZuroControl\\1.0\\Filters";
const char kEntry[] = "Software\\Zuro\\ZuroControl\\1.0\\Filters\\{Entry}";

// SetUp, running as root, fills the machine store with one entry. Each test then forks a child as
// nobody, which opens a host of its own on a store directory and returns its findings as a verdict
// string, because a gtest failure raised in the child would not count in the parent.
class MachineRootAsUser : public StoreTest {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so no child is forked without a user to enter.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a store owned by someone else and enter another user";
        passwd* nobody = getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user 'nobody' on this system";
        // Copied at once, since getpwnam returns storage that a later lookup may overwrite.
        as_nobody_.uid = nobody->pw_uid;
        // The store directory must be reachable by the other user: a
        // machine store is readable by everyone.
        chmod(store_.dir().c_str(), 0755);
        RegKey entry;
        ASSERT_EQ(Create(RootLocalMachine(), kEntry, &entry), 0);
        // The length 11 is the 10 characters of the path and the terminating NUL. Without it
        // std::string would stop at the NUL and store 10 bytes.
        ASSERT_EQ(SetBytes(entry.get(), "ZCFPath", kRegSz, std::string("/pkg/a.zcf\0", 11)), 0);
        // The child tries to write 5 and then 1 here, so a 2 found afterwards shows that neither
        // got through.
        ASSERT_EQ(SetDword(entry.get(), "FilterClass", 2), 0);
    }

    // The child's options: it runs as nobody.
    Peer::Options as_nobody_;
};

TEST_F(MachineRootAsUser, ReadsWorkAndEveryWriteIsAccessDenied) {
    const std::string dir = store_.dir();
    ForkedChild child([&](const ForkedChild::Say&) -> std::string {
        // Opened inside the child, so that the store is reached with the rights of nobody and not
        // through the parent's host.
        auto h = CreatePosixHost(dir);
        Host& m = *h;
        auto check = [](int32_t got, int32_t want, const char* what) -> std::string {
            return got == want ? "" : std::string(what) + " gave " + std::to_string(got);
        };
        std::string failures;
        // Failures are collected instead of ending the child at the first, so one run names each
        // call that went wrong, for example "query gave 5; ".
        auto note = [&](const std::string& failure) {
            if (!failure.empty()) failures += failure + "; ";
        };

        HKey key = nullptr;
        note(check(m.RegOpenKeyEx(RootLocalMachine(), kEntry, 0, kKeyRead, &key), 0, "open for KEY_READ"));
        if (key) {
            char path[260];
            // Capacity on the way in, bytes stored on the way out: 260 becomes 11, NUL included,
            // which is why the comparison below uses an 11-byte string.
            uint32_t size = sizeof path;
            uint32_t type = 0;
            note(check(m.RegQueryValueEx(key, "ZCFPath", &type, reinterpret_cast<uint8_t*>(path), &size), 0, "query"));
            if (std::string(path, size) != std::string("/pkg/a.zcf\0", 11)) note("wrong value read");
            uint32_t value = 5;
            note(check(m.RegSetValueEx(key, "FilterClass", kRegDword, reinterpret_cast<uint8_t*>(&value), 4),
                       kErrorAccessDenied, "write through a read handle"));
            m.RegCloseKey(key);
        }
        HKey filters = nullptr;
        note(check(m.RegOpenKeyEx(RootLocalMachine(), kFilters, 0, kKeyEnumerateSubKeys, &filters), 0,
                   "open for enumeration"));
        if (filters) {
            char name[64];
            uint32_t length = sizeof name;
            note(check(m.RegEnumKeyEx(filters, 0, name, &length, nullptr), 0, "enumerate"));
            if (std::string(name) != "{Entry}") note("wrong subkey");
            note(check(m.RegDeleteKey(filters, "{Entry}"), kErrorAccessDenied, "delete key"));
            m.RegCloseKey(filters);
        }
        // Each mask is asked of both open and create. The key exists, so create has nothing to
        // make and is refused for the access alone; denied must stay null through both calls.
        for (uint32_t access : {kKeyWrite, kKeyAllAccess, kKeySetValue, kKeyCreateSubKey}) {
            HKey denied = nullptr;
            note(check(m.RegOpenKeyEx(RootLocalMachine(), kEntry, 0, access, &denied), kErrorAccessDenied,
                       "open for writing"));
            note(check(m.RegCreateKeyEx(RootLocalMachine(), kEntry, 0, access, &denied), kErrorAccessDenied,
                       "create existing for writing"));
            if (denied) note("handle left after a refusal");
        }
        HKey made = nullptr;
        // Creating a key that exists amounts to opening it, so read access is enough.
        note(check(m.RegCreateKeyEx(RootLocalMachine(), kEntry, 0, kKeyRead, &made), 0, "create existing for reading"));
        if (made) m.RegCloseKey(made);
        made = nullptr;
        // Here only reading is requested, yet the key would have to be added to the store, so the
        // refusal comes from the creation itself.
        note(check(m.RegCreateKeyEx(RootLocalMachine(), "Software\\New", 0, kKeyRead, &made), kErrorAccessDenied,
                   "create new key"));
        uint32_t value = 1;
        note(check(m.RegSetValueEx(RootLocalMachine(), "V", kRegDword, reinterpret_cast<uint8_t*>(&value), 4),
                   kErrorAccessDenied, "write on the root"));
        // No value V exists, but the answer must be the refusal and not kErrorFileNotFound.
        note(check(m.RegDeleteValue(RootLocalMachine(), "V"), kErrorAccessDenied, "delete value on the root"));
        HKey widest = nullptr;
        // RegOpenKey takes no access argument. For this user the open must succeed with a handle
        // that reads but cannot write.
        note(check(m.RegOpenKey(RootLocalMachine(), kEntry, &widest), 0, "open with the widest access"));
        if (widest) {
            uint32_t size = 0;
            // With no data buffer the query only asks for the size, which is enough to prove read
            // access.
            note(check(m.RegQueryValueEx(widest, "FilterClass", nullptr, nullptr, &size), 0, "query widest"));
            note(check(m.RegSetValueEx(widest, "FilterClass", kRegDword, reinterpret_cast<uint8_t*>(&value), 4),
                       kErrorAccessDenied, "write through the widest"));
            m.RegCloseKey(widest);
        }
        return failures;
    }, as_nobody_);
    // Verdict waits for the child to end, so the checks below see the store after its last
    // attempt.
    EXPECT_EQ(child.Verdict(), "PASS");

    // Nothing changed.
    RegKey entry;
    ASSERT_EQ(Open(RootLocalMachine(), kEntry, &entry), 0);
    EXPECT_EQ(ReadValue(entry.get(), "FilterClass").bytes, DwordBytes(2));
    EXPECT_EQ(ReadValue(RootLocalMachine(), "V").rc, kErrorFileNotFound);
}

TEST_F(MachineRootAsUser, ReaderIsNotifiedOfTheOwnersWrites) {
    const std::string dir = store_.dir();
    ForkedChild child([&](const ForkedChild::Say& say) -> std::string {
        auto h = CreatePosixHost(dir);
        HKey key = nullptr;
        // The watch sits on the parent key while the owner writes in the entry below it, so the
        // subtree flag is needed when arming.
        if (h->RegOpenKeyEx(RootLocalMachine(), kFilters, 0, kKeyNotify, &key) != 0) return "open for KEY_NOTIFY";
        HObject event = nullptr;
        if (h->CreateEvent(&event) != 0) return "create event";
        if (h->RegNotifyChangeKeyValue(key, true, kNotifyChangeLastSet, event, true) != 0) return "arm";
        // Sent only once the watch is armed. The owner waits for this line, otherwise its write
        // could come first and go unnoticed.
        say("armed");
        // Ten seconds is less than the 20 the parent waits for a line, so a lost notification is
        // reported as "not signalled" and not as a missing verdict.
        uint32_t result = h->WaitForSingleObject(event, 10000);
        h->RegCloseKey(key);
        h->CloseHandle(event);
        return result == kWaitObject0 ? "" : "not signalled";
    }, as_nobody_);
    ASSERT_EQ(child.ReadLine(), std::optional<std::string>("armed"));
    RegKey entry;
    ASSERT_EQ(Open(RootLocalMachine(), kEntry, &entry, kKeyAllAccess), 0);
    // Changes the 2 from SetUp to 1.
    ASSERT_EQ(SetDword(entry.get(), "FilterClass", 1), 0);
    EXPECT_EQ(child.Verdict(), "PASS");
}

TEST_F(MachineRootAsUser, StoreIsReadableAfterItsOwnerClosedIt) {
    // All connections of the owner gone: the reader must still find what
    // it needs to open the store for reading.
    std::string dir = (fs::path(store_.dir()) / "closed").string();
    {
        // A directory of its own, which the fixture's host never opened. The block ends this owner
        // before the child starts.
        auto owner = CreatePosixHost(dir);
        HKey key = nullptr;
        ASSERT_EQ(owner->RegCreateKeyEx(RootLocalMachine(), kFilters, 0, kKeyAllAccess, &key), 0);
        uint32_t value = 77;
        ASSERT_EQ(owner->RegSetValueEx(key, "Count", kRegDword, reinterpret_cast<uint8_t*>(&value), 4), 0);
        owner->RegCloseKey(key);
    }
    // Only possible now, as the directory comes into being with the owner's store.
    chmod(dir.c_str(), 0755);
    ForkedChild child([&](const ForkedChild::Say&) -> std::string {
        auto h = CreatePosixHost(dir);
        HKey key = nullptr;
        int32_t rc = h->RegOpenKeyEx(RootLocalMachine(), kFilters, 0, kKeyRead, &key);
        if (rc != 0) return "open gave " + std::to_string(rc);
        uint32_t value = 0;
        uint32_t size = 4;
        rc = h->RegQueryValueEx(key, "Count", nullptr, reinterpret_cast<uint8_t*>(&value), &size);
        // Closed before rc is examined, so that a failed query releases the key too.
        h->RegCloseKey(key);
        if (rc != 0) return "query gave " + std::to_string(rc);
        return value == 77 ? "" : "wrong value";
    }, as_nobody_);
    EXPECT_EQ(child.Verdict(), "PASS");
}

TEST_F(MachineRootAsUser, MissingMachineStoreReadsAsEmptyAndRefusesCreation) {
    std::string dir = (fs::path(store_.dir()) / "empty").string();
    // The directory exists but no store was ever made in it.
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    ForkedChild child([&](const ForkedChild::Say&) -> std::string {
        auto h = CreatePosixHost(dir);
        HKey key = nullptr;
        // A missing store must answer like a missing key, not like a refusal.
        int32_t rc = h->RegOpenKeyEx(RootLocalMachine(), kFilters, 0, kKeyRead, &key);
        if (rc != kErrorFileNotFound) return "open gave " + std::to_string(rc);
        rc = h->RegCreateKeyEx(RootLocalMachine(), kFilters, 0, kKeyAllAccess, &key);
        if (rc != kErrorAccessDenied) return "create gave " + std::to_string(rc);
        char name[64];
        uint32_t length = sizeof name;
        // Index 0 already has nothing to return, so the root counts as empty.
        rc = h->RegEnumKeyEx(RootLocalMachine(), 0, name, &length, nullptr);
        if (rc != kErrorNoMoreItems) return "enumerate gave " + std::to_string(rc);
        return "";
    }, as_nobody_);
    EXPECT_EQ(child.Verdict(), "PASS");
    // Neither the reads nor the refused creation may leave a database file behind.
    EXPECT_FALSE(fs::exists(dir + "/machine.db"));
}

}  // namespace
}  // namespace zc::test
