// SPDX-License-Identifier: MIT
// Starting and stopping the library, and every way a start can fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/library_state.h"
#include "support/fault_host.h"
#include "support/library.h"

namespace zc::test {
namespace {

class LifecycleTest : public StoppedLibraryTest {};

// Every export but the version answers 10 on a library that is not started.
void ExpectEveryExportRefuses() {
    // The arguments are deliberately poor, with null callbacks and a package that was not written.
    // The refusal must come all the same, so the state of the library is checked ahead of the
    // arguments.
    int32_t number = 0;
    char text[64];
    EXPECT_EQ(ZCUninitialise(), StatusNotInitialised);
    EXPECT_EQ(RegisterChangeCallback(nullptr, 0), StatusNotInitialised);
    EXPECT_EQ(FilterGetClass(&number), StatusNotInitialised);
    EXPECT_EQ(FilterGetSampleRate(&number), StatusNotInitialised);
    EXPECT_EQ(FilterGetSpkModel(text), StatusNotInitialised);
    EXPECT_EQ(FilterGetRoomID(&number), StatusNotInitialised);
    EXPECT_EQ(FilterGetEffectID(&number), StatusNotInitialised);
    EXPECT_EQ(FilterSetClass(1), StatusNotInitialised);
    EXPECT_EQ(FilterSetSampleRate(1), StatusNotInitialised);
    EXPECT_EQ(FilterSetSpkModel(""), StatusNotInitialised);
    EXPECT_EQ(FilterSetRoomID(1), StatusNotInitialised);
    EXPECT_EQ(FilterSetEffectID(1), StatusNotInitialised);
    EXPECT_EQ(FilterIsValid(&number), StatusNotInitialised);
    EXPECT_EQ(InstallFilters("x.zcf", nullptr, 1), StatusNotInitialised);
    EXPECT_EQ(UninstallFilters(), StatusNotInitialised);
    EXPECT_EQ(UninstallFiltersByClass(2), StatusNotInitialised);
    EXPECT_EQ(THRegisterLoadFilter(nullptr), StatusNotInitialised);
    EXPECT_EQ(THRegisterLoadFilterEx(nullptr), StatusNotInitialised);
    EXPECT_EQ(THRequestCurrentFilter(), StatusNotInitialised);
}

TEST_F(LifecycleTest, VersionIsOneZeroWhetherStartedOrNot) {
    int32_t major = -1, minor = -1;
    EXPECT_EQ(GetZuroControlVersion(&major, &minor), StatusOk);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    ASSERT_EQ(ZCInitialise(), StatusOk);
    // Reset before each call, because the 1 and 0 left by the previous call would let a call that
    // writes nothing pass.
    major = minor = -1;
    EXPECT_EQ(GetZuroControlVersion(&major, &minor), StatusOk);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    ASSERT_EQ(ZCUninitialise(), StatusOk);
    major = minor = -1;
    EXPECT_EQ(GetZuroControlVersion(&major, &minor), StatusOk);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
}

TEST_F(LifecycleTest, NotStartedEverythingRefuses) { ExpectEveryExportRefuses(); }

TEST_F(LifecycleTest, StartStopStartReleasesEverything) {
    // Stands in place before the first start, so its counts of open keys and objects cover
    // everything the library opens in the three rounds. A handle leaked in one round shows up at
    // the end of that round.
    ScopedFaultHost fault;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ZCInitialise(), StatusOk);
        EXPECT_TRUE(IsStarted());
        int32_t filter_class = 0;
        // Using the library between start and stop brings keys opened by an ordinary call into the
        // count as well.
        EXPECT_EQ(FilterGetClass(&filter_class), StatusOk);
        ASSERT_EQ(ZCUninitialise(), StatusOk);
        EXPECT_FALSE(IsStarted());
        EXPECT_EQ(fault->OpenKeys(), 0);
        EXPECT_EQ(fault->OpenObjects(), 0);
    }
    EXPECT_EQ(ZCUninitialise(), StatusNotInitialised);
}

TEST_F(LifecycleTest, AStartCreatesTheSelectionKey) {
    // Without this check the test would also pass on a key that was there beforehand.
    ASSERT_FALSE(KeyExists(RootCurrentUser(), kSelectionPath));
    ASSERT_EQ(ZCInitialise(), StatusOk);
    EXPECT_TRUE(KeyExists(RootCurrentUser(), kSelectionPath));
}

TEST_F(LifecycleTest, SecondStartTouchesNothing) {
    ASSERT_EQ(ZCInitialise(), StatusOk);
    // Installed after the first start, so the counters begin at zero and cover the second call
    // alone. That call must be turned away before it creates anything or looks at the directory.
    ScopedFaultHost fault;
    EXPECT_EQ(ZCInitialise(), StatusAlreadyInitialised);
    EXPECT_EQ(fault->Calls(HostOp::CreateMutex), 0);
    EXPECT_EQ(fault->Calls(HostOp::CreateEvent), 0);
    EXPECT_EQ(fault->Calls(HostOp::CreateThread), 0);
    EXPECT_EQ(fault->Calls(HostOp::RegCreateKeyEx), 0);
    EXPECT_EQ(fault->Calls(HostOp::GetCurrentDirectory), 0);
    EXPECT_TRUE(IsStarted());
}

// Makes the nth call of op fail, counting from 1, and names the status the start must then return.
// The step text appears in failure messages, since the generated test names carry just an index.
struct CreationFault {
    HostOp op;
    int nth;
    int32_t status;
    const char* step;
};

class CreationFaultTest : public LifecycleTest, public ::testing::WithParamInterface<CreationFault> {};

TEST_P(CreationFaultTest, FailedStepClosesWhatWasCreatedAndLeavesTheLibraryStopped) {
    const CreationFault& c = GetParam();
    {
        // The block ends the faults before the retry below. The counts of open keys and objects
        // have to be read inside it, while the host that keeps them is still there.
        ScopedFaultHost fault;
        fault->FailNth(c.op, c.nth);
        EXPECT_EQ(ZCInitialise(), c.status) << c.step;
        EXPECT_FALSE(IsStarted());
        EXPECT_EQ(fault->OpenKeys(), 0) << c.step;
        EXPECT_EQ(fault->OpenObjects(), 0) << c.step;
        ExpectEveryExportRefuses();
    }
    // Nothing is left behind that would stop a later start.
    EXPECT_EQ(ZCInitialise(), StatusOk);
    EXPECT_EQ(ZCUninitialise(), StatusOk);
}

// The number picks one call among several of the same kind: CreateEvent 1 is the stop event and
// CreateEvent 2 the change event. Adding or moving such a call in the start shifts these numbers,
// and a row would then fail a different step than the one it names.
INSTANTIATE_TEST_SUITE_P(
    EachStep, CreationFaultTest,
    ::testing::Values(CreationFault{HostOp::CreateMutex, 1, StatusHandleCreateFailed, "registry mutex"},
                      CreationFault{HostOp::CreateEvent, 1, StatusHandleCreateFailed, "stop event"},
                      CreationFault{HostOp::RegCreateKeyEx, 1, StatusKeyCreateFailed, "notification key"},
                      CreationFault{HostOp::CreateEvent, 2, StatusHandleCreateFailed, "change event"},
                      CreationFault{HostOp::RegNotifyChangeKeyValue, 1, StatusNotifyFailed, "arming"},
                      CreationFault{HostOp::CreateThread, 1, StatusThreadFailed, "watcher thread"},
                      CreationFault{HostOp::GetCurrentDirectory, 1, StatusDirectoryError, "saving the directory"},
                      // ".", the saved directory, then "Filters" (absent here), then the restore.
                      CreationFault{HostOp::SetCurrentDirectory, 4, StatusDirectoryError, "restoring the directory"}),
    [](const ::testing::TestParamInfo<CreationFault>& info) { return "Step" + std::to_string(info.index); });

TEST_F(LifecycleTest, TheCurrentDirectoryIsTheSameAfterAStart) {
    // With this folder present the scan really changes into it, unlike in the table above, so
    // there is a change of directory to undo.
    MakeDirectory(work() + "/Filters");
    const auto before = std::filesystem::current_path();
    ASSERT_EQ(ZCInitialise(), StatusOk);
    EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST_F(LifecycleTest, AFailedWaitForTheWatcherStillStops) {
    ASSERT_EQ(ZCInitialise(), StatusOk);
    ScopedFaultHost fault;
    // Set up after the start, so that the first wait counted falls after the library is running.
    fault->FailNth(HostOp::WaitForSingleObject, 1);
    // The error is reported, but the stop goes through: the library counts as stopped, its exports
    // refuse, and a new start is accepted. A caller must not repeat the stop after this status, as
    // that would give StatusNotInitialised.
    EXPECT_EQ(ZCUninitialise(), StatusThreadFailed);
    EXPECT_FALSE(IsStarted());
    ExpectEveryExportRefuses();
    EXPECT_EQ(ZCInitialise(), StatusOk);
}

}  // namespace
}  // namespace zc::test
