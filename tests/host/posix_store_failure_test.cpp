// SPDX-License-Identifier: MIT
// The POSIX store when its disk fails under it (I/O errors, a full disk;
// injected by a VFS shim): a single write fails whole, a write group whose
// commit fails is lost whole as in a crash, and the store stays usable and
// sound, as the POSIX host's header promises. And a writer killed the
// moment its commit is complete, before it could tell anybody: the other
// processes read what it committed all the same.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/host_test_util.h"
#include "host/posix_fault_vfs.h"
#include "host/posix_host_util.h"
#include "support/peer.h"

namespace zc::test {
namespace {

constexpr char kBase[] = "Software\\Zuro\\Failing";

struct FaultCase {
    const char* label;
    FaultVfs::Fault fault;
    int32_t error;       // what the failing call reports
    const char* system;  // what the system said, as the host describes the failure ('|' between choices)
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

const FaultCase kFaults[] = {
    // SQLite keeps the errno of an I/O error only as the VFS finds errno when
    // it records the failure, which may be long after: its own words then.
    {"IoError", FaultVfs::Fault::kIoError, kErrorRegistryIoFailed, "Input/output error|disk I/O error"},
    {"DiskFull", FaultVfs::Fault::kDiskFull, kErrorDiskFull, "No space left on device"},
};

class PosixStoreFailure : public StoreTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override {
        vfs_ = &FaultVfs::Install();  // before the store's connection opens
        ASSERT_EQ(Create(RootCurrentUser(), kBase, &base_), 0);
        ASSERT_EQ(SetDword(base_.get(), "V", 1), 0);
    }
    void TearDown() override { vfs_->Disarm(); }

    // Fails the writes of the user store's log from now on.
    void FailTheLog() { vfs_->Arm(GetParam().fault, "/user.db-wal"); }
    std::string Database() const { return store_.dir() + "/user.db"; }

    FaultVfs* vfs_ = nullptr;
    RegKey base_;
};

TEST_P(PosixStoreFailure, ASingleWriteThatCannotBeStoredFailsAndChangesNothing) {
    FailTheLog();
    EXPECT_EQ(SetDword(base_.get(), "V", 2), GetParam().error);
    EXPECT_EQ(SetDword(base_.get(), "New", 2), GetParam().error);
    RegKey child;
    EXPECT_EQ(Create(base_.get(), "Child", &child), GetParam().error);
    EXPECT_GT(vfs_->failures(), 0);
    vfs_->Disarm();

    EXPECT_EQ(ReadValue(base_.get(), "V").bytes, DwordBytes(1));
    EXPECT_EQ(ReadValue(base_.get(), "New").rc, kErrorFileNotFound);
    EXPECT_EQ(Open(base_.get(), "Child", &child), kErrorFileNotFound);
    EXPECT_EQ(ReadInAnotherProcess("HKCU", kBase, "V"), "dword 1");

    // The disk is back: the store works on as before.
    EXPECT_EQ(SetDword(base_.get(), "V", 3), 0);
    EXPECT_EQ(ReadInAnotherProcess("HKCU", kBase, "V"), "dword 3");
    EXPECT_EQ(IntegrityCheck(Database()), "ok");
}

// The code says what kind of failure; the host keeps what the system said
// of it, naming the file, for a person to read (zcctl adds it to its error).
TEST_P(PosixStoreFailure, TheSystemsReasonIsKeptWithTheFile) {
    char text[512];
    EXPECT_EQ(host().DescribeStoreFailure(RootCurrentUser(), sizeof text, text), 0u) << "nothing failed yet";
    FailTheLog();
    ASSERT_EQ(SetDword(base_.get(), "V", 2), GetParam().error);
    vfs_->Disarm();
    const uint32_t length = host().DescribeStoreFailure(RootCurrentUser(), sizeof text, text);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof text);
    const std::string said(text, length), prefix = "the store " + Database() + " could not be written: ";
    ASSERT_EQ(said.substr(0, prefix.size()), prefix);
    const std::string reason = said.substr(prefix.size());
    bool named = false;
    for (std::string choices = GetParam().system; !choices.empty();) {
        const size_t bar = choices.find('|');
        named |= reason == choices.substr(0, bar);
        choices = bar == std::string::npos ? "" : choices.substr(bar + 1);
    }
    EXPECT_TRUE(named) << said;
    EXPECT_EQ(host().DescribeStoreFailure(RootLocalMachine(), sizeof text, text), 0u) << "only the store that failed";
    // The size needed, as GetCurrentDirectory answers.
    EXPECT_EQ(host().DescribeStoreFailure(RootCurrentUser(), 4, text), length + 1);
}

TEST_P(PosixStoreFailure, AGroupWhoseCommitFailsIsLostWholeAsInACrash) {
    RegKey watched;
    ASSERT_EQ(Open(RootCurrentUser(), kBase, &watched, kKeyNotify), 0);
    ObjectHandle event;
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    ASSERT_EQ(host().RegNotifyChangeKeyValue(watched.get(), true, kNotifyChangeLastSet, event.get(), true), 0);

    RegKey made;
    {
        ScopedGroup group(RootCurrentUser());
        ASSERT_EQ(SetDword(base_.get(), "V", 2), 0);
        ASSERT_EQ(Create(base_.get(), "Made", &made), 0);
        ASSERT_EQ(SetDword(made.get(), "W", 7), 0);
        EXPECT_EQ(ReadValue(made.get(), "W").bytes, DwordBytes(7));
        FailTheLog();
        EXPECT_EQ(group.End(), GetParam().error);
    }
    EXPECT_GT(vfs_->failures(), 0);
    vfs_->Disarm();

    // Nothing of the group is there, here or elsewhere, and nobody is told
    // of a change.
    EXPECT_EQ(ReadValue(base_.get(), "V").bytes, DwordBytes(1));
    RegKey again;
    EXPECT_EQ(Open(base_.get(), "Made", &again), kErrorFileNotFound);
    EXPECT_EQ(ReadInAnotherProcess("HKCU", kBase, "V"), "dword 1");
    EXPECT_EQ(ReadInAnotherProcess("HKCU", std::string(kBase) + "\\Made", "W").rfind("error 2 ", 0), 0u);
    EXPECT_EQ(host().WaitForSingleObject(event.get(), 200), kWaitTimeout);

    // The handle to the key the group made finds it gone, also once a new
    // key exists: ids of lost keys are not given again.
    RegKey later;
    ASSERT_EQ(Create(base_.get(), "Later", &later), 0);
    ASSERT_EQ(SetDword(later.get(), "W", 8), 0);
    EXPECT_EQ(ReadValue(made.get(), "W").rc, kErrorKeyDeleted);
    EXPECT_EQ(SetDword(made.get(), "W", 9), kErrorKeyDeleted);

    // The store works on, and the next change is notified.
    ASSERT_EQ(SetDword(base_.get(), "V", 3), 0);
    EXPECT_EQ(host().WaitForSingleObject(event.get(), 10000), kWaitObject0);
    EXPECT_EQ(ReadInAnotherProcess("HKCU", kBase, "V"), "dword 3");
    EXPECT_EQ(IntegrityCheck(Database()), "ok");
}

TEST_P(PosixStoreFailure, ACallThatFailsInsideAGroupReportsItAndTheGroupGoesOn) {
    // A value larger than SQLite's page cache spills to the log inside the
    // group: that write meets the failing disk in the call itself.
    const std::string big(8 << 20, 'x');
    {
        ScopedGroup group(RootCurrentUser());
        ASSERT_EQ(SetDword(base_.get(), "Before", 1), 0);
        FailTheLog();
        EXPECT_EQ(SetBytes(base_.get(), "Big", kRegBinary, big), GetParam().error);
        vfs_->Disarm();
        EXPECT_EQ(ReadValue(base_.get(), "Big").rc, kErrorFileNotFound);
        ASSERT_EQ(SetDword(base_.get(), "After", 2), 0);
        // What the group wrote after the failure is kept, and its end says so.
        EXPECT_EQ(group.End(), kErrorSuccess);
    }
    EXPECT_EQ(ReadValue(base_.get(), "Big").rc, kErrorFileNotFound);
    EXPECT_EQ(ReadInAnotherProcess("HKCU", kBase, "After"), "dword 2");
    EXPECT_EQ(ReadInAnotherProcess("HKCU", kBase, "V"), "dword 1");
    // The write before the failure: lost with SQLite's transaction, as in a
    // crash, or kept with it; never anything in between.
    const std::string before = ReadInAnotherProcess("HKCU", kBase, "Before");
    EXPECT_TRUE(before == "dword 1" || before.rfind("error 2 ", 0) == 0) << before;
    EXPECT_EQ(ReadValue(base_.get(), "Before").rc == 0, before == "dword 1") << before;
    EXPECT_EQ(IntegrityCheck(Database()), "ok");
}

using WriterKilledAtItsCommit = StoreTest;

TEST_F(WriterKilledAtItsCommit, LeavesNoProcessReadingWhatItReplaced) {
    FaultVfs& vfs = FaultVfs::Install();
    constexpr int kEndedAtCommit = 86;
    RegKey base;
    ASSERT_EQ(Create(RootCurrentUser(), kBase, &base), 0);
    ASSERT_EQ(SetDword(base.get(), "V", 1), 0);
    RegKey entry;
    ASSERT_EQ(Create(base.get(), "Entry", &entry), 0);
    ASSERT_EQ(SetDword(entry.get(), "A", 1), 0);

    struct Case {
        const char* what;
        std::function<void()> write;  // in the writer, which never returns from its commit
        uint32_t v;                   // then found in V
        std::vector<std::string> entry_values;
    };
    const Case cases[] = {
        {"a single write", [&] { SetDword(base.get(), "V", 2); }, 2, {"A"}},
        // What an overwriting install does to an entry.
        {"a group that makes a key again",
         [&] {
             ScopedGroup group(RootCurrentUser());
             host().RegDeleteKey(base.get(), "Entry");
             RegKey made;
             Create(base.get(), "Entry", &made);
             SetDword(made.get(), "B", 2);
             SetDword(base.get(), "V", 3);
         },
         3, {"B"}},
    };
    auto entry_values = [&] {
        RegKey known;
        if (Open(base.get(), "Entry", &known) != 0) return std::vector<std::string>{"no entry"};
        return ValueNames(known.get());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This process knows the key, the entry and their values.
        ASSERT_EQ(ReadValue(base.get(), "V").rc, 0);
        ASSERT_FALSE(entry_values().empty());

        Peer writer([&] {
            if (ReadValue(base.get(), "V").rc != 0) return 1;  // the child's own connection, open
            vfs.ExitAtCommit("/user.db", kEndedAtCommit);
            c.write();
            return 2;
        });
        const Peer::Exit exit = writer.Wait();
        ASSERT_TRUE(exit.exited);
        ASSERT_EQ(exit.code, kEndedAtCommit);

        EXPECT_EQ(ReadValue(base.get(), "V").bytes, DwordBytes(c.v));
        EXPECT_EQ(entry_values(), c.entry_values);
        // Also after a write of this process's own.
        ASSERT_EQ(SetDword(base.get(), "W", c.v), 0);
        EXPECT_EQ(ReadValue(base.get(), "V").bytes, DwordBytes(c.v));
        EXPECT_EQ(entry_values(), c.entry_values);
    }
    EXPECT_EQ(ReadInAnotherProcess("HKCU", kBase, "V"), "dword 3");
    EXPECT_EQ(IntegrityCheck(store_.dir() + "/user.db"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Faults, PosixStoreFailure, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zc::test
