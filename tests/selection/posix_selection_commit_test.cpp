// SPDX-License-Identifier: MIT
// The registry work of one export reaches other processes as one commit:
// every commit moves the user store's doorbell count by two (odd while it
// is under way), so the count tells how many commits a call made. A value write that fails still fails
// alone, and the writes before it stay.
#include <gtest/gtest.h>

#include <string>

#include "host/posix_fault_vfs.h"
#include "platform/posix/store/doorbell.h"
#include "support/fault_host.h"
#include "support/library.h"

namespace zc::test {
namespace {

class SelectionCommits : public LibraryTest {
protected:
    void SetUp() override {
        vfs_ = &FaultVfs::Install();  // before the store's connections open
        LibraryTest::SetUp();
        bell_.Open(store_.dir() + "/user.bell", false);
    }

    uint64_t Count() {
        uint64_t count = 0;
        EXPECT_TRUE(bell_.Read(&count));
        return count;
    }

    // Commits that call made.
    template <typename Call>
    uint64_t CommitsOf(Call call, int32_t expected_status) {
        const uint64_t before = Count();
        EXPECT_EQ(call(), expected_status);
        return (Count() - before) / 2;
    }

    FaultVfs* vfs_ = nullptr;

private:
    posix::Doorbell bell_;
};

TEST_F(SelectionCommits, EachExportCommitsItsWritesOnce) {
    // The attribute, FilterHandle and FilterKey together.
    EXPECT_EQ(CommitsOf([] { return FilterSetRoomID(2); }, StatusOk), 1u);
    EXPECT_EQ(CommitsOf([] { return FilterSetSampleRate(44100); }, StatusOk), 1u);
    EXPECT_EQ(CommitsOf([] { return FilterSetEffectID(9); }, StatusSelectionUnchanged), 1u);
    EXPECT_EQ(Selection("FilterHandle"), Dword(5));
    // Reads write nothing.
    int32_t value = 0;
    EXPECT_EQ(CommitsOf([&] { return FilterGetRoomID(&value); }, StatusOk), 0u);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(CommitsOf([&] { return FilterIsValid(&value); }, StatusOk), 0u);
    EXPECT_EQ(value, 1);
}

TEST_F(SelectionCommits, AFailingWriteFailsAloneAndTheEarlierOnesAreCommitted) {
    ScopedFaultHost fault;
    fault->FailWhen(HostOp::RegSetValueEx, [](const char* name) { return std::string(name) == "FilterKey"; });
    EXPECT_EQ(CommitsOf([] { return FilterSetRoomID(3); }, StatusRegistryError), 1u);
    EXPECT_EQ(Selection("RoomID"), Dword(3));
    EXPECT_EQ(Selection("FilterHandle"), Dword(3));
}

TEST_F(SelectionCommits, WritesTheStoreLosesAtTheCommitAreAFailure) {
    ASSERT_EQ(FilterSetRoomID(2), StatusOk);
    const auto effect = Selection("EffectID");
    for (const auto fault : {FaultVfs::Fault::kIoError, FaultVfs::Fault::kDiskFull}) {
        // Each write goes through in the transaction; the log refuses them
        // only when the export commits.
        vfs_->Arm(fault, "/user.db-wal");
        EXPECT_EQ(FilterSetRoomID(3), StatusRegistryError);
        EXPECT_EQ(FilterSetEffectID(9), StatusRegistryError);
        EXPECT_GT(vfs_->failures(), 0);
        vfs_->Disarm();
        EXPECT_EQ(Selection("RoomID"), Dword(2));
        EXPECT_EQ(Selection("EffectID"), effect);
        EXPECT_EQ(Selection("FilterHandle"), Dword(2));
    }
    EXPECT_EQ(FilterSetRoomID(3), StatusOk);
    EXPECT_EQ(Selection("FilterHandle"), Dword(3));
}

}  // namespace
}  // namespace zc::test
