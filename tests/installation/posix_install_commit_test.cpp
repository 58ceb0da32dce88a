// SPDX-License-Identifier: MIT
// A package's entries are committed together; when the store loses them at
// that commit (a failing or full disk), the install says so.
#include <gtest/gtest.h>

#include "host/posix_fault_vfs.h"
#include "support/catalogue_dump.h"
#include "support/library.h"
#include "support/package_builder.h"
#include "zurocontrol.h"

namespace zc::test {
namespace {

class InstallCommit : public LibraryTest {
protected:
    void SetUp() override {
        vfs_ = &FaultVfs::Install();  // before the store's connections open
        LibraryTest::SetUp();
    }
    FaultVfs* vfs_ = nullptr;
};

TEST_F(InstallCommit, EntriesTheStoreLosesAtTheCommitAreAFailure) {
    PackageBuilder().AddVersion().Add({{"a.zuf", "{a}\nA=1\n{b}\nB=2"}}).Write("p.zcf");
    const std::string before = DumpCatalogue();
    for (const auto fault : {FaultVfs::Fault::kIoError, FaultVfs::Fault::kDiskFull}) {
        vfs_->Arm(fault, "/machine.db-wal");
        EXPECT_EQ(InstallFilters("p.zcf", nullptr, 1), StatusRegistryError);
        EXPECT_GT(vfs_->failures(), 0);
        vfs_->Disarm();
        EXPECT_EQ(DumpCatalogue(), before);
    }
    EXPECT_EQ(InstallFilters("p.zcf", nullptr, 1), StatusOk);
    EXPECT_NE(DumpCatalogue(), before);
}

}  // namespace
}  // namespace zc::test
