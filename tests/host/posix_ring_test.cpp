// SPDX-License-Identifier: MIT
// A writer rings the doorbell before its commit, so that waking the
// watchers overlaps it. A watcher woken reads once the change is committed
// and counted, or once its writer is gone: every change that commits is
// reported, also when nothing rings after it (its writer stopped at its
// commit, or killed between commit and count), and a writer killed before
// its commit reports nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "host/host_test_util.h"
#include "host/posix_fault_vfs.h"
#include "support/peer.h"

namespace zc::test {
namespace {

constexpr char kKey[] = "Software\\Zuro\\Ring";
constexpr uint32_t kLong = 10000;  // ms: a signal that must come
constexpr uint32_t kShort = 300;   // ms: long enough for a signal that must not come

class RingBeforeCommit : public StoreTest {
protected:
    void SetUp() override {
        vfs_ = &FaultVfs::Install();  // before the store's connection opens
        ASSERT_EQ(Create(RootCurrentUser(), kKey, &key_), 0);
        ASSERT_EQ(SetDword(key_.get(), "V", 0), 0);
        ASSERT_EQ(host().CreateEvent(event_.out()), 0);
    }

    int32_t Arm() { return host().RegNotifyChangeKeyValue(key_.get(), true, kNotifyChangeLastSet, event_.get(), true); }
    bool Signalled(uint32_t timeout_ms) { return host().WaitForSingleObject(event_.get(), timeout_ms) == kWaitObject0; }
    std::string V() { return ReadValue(key_.get(), "V").bytes; }

    FaultVfs* vfs_ = nullptr;
    RegKey key_;
    ObjectHandle event_;
};

// Each change of another process is reported, and read as committed by
// the reads that follow the report.
TEST_F(RingBeforeCommit, EveryChangeOfAnotherProcessIsReportedAndReadAfterTheReport) {
    constexpr uint32_t kWrites = 300;
    Peer writer([&] {
        for (uint32_t value = 1; value <= kWrites; ++value) {
            // One line read per write.
            for (char c = 0; c != '\n';)
                if (read(0, &c, 1) != 1) return 1;
            if (SetDword(key_.get(), "V", value) != 0) return 2;
        }
        return 0;
    });
    for (uint32_t value = 1; value <= kWrites; ++value) {
        ASSERT_EQ(Arm(), 0);
        ASSERT_TRUE(writer.WriteLine("write"));
        ASSERT_TRUE(Signalled(kLong)) << value;
        ASSERT_EQ(V(), DwordBytes(value));
    }
    const Peer::Exit exit = writer.Wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
}

struct Stop {
    const char* what;
    int code;             // the writer's end at the first write of its commit (-1: stopped there)
    bool at_unlock;       // ended as its commit is complete instead
    bool reported;        // its change is reported
};

TEST_F(RingBeforeCommit, AWriterThatStopsAtItsCommitIsReportedExactlyWhenItsChangeIsThere) {
    const Stop stops[] = {
        {"killed between its ring and its commit", 61, false, false},
        {"killed between its commit and its count", 62, true, true},
        {"stopped between its ring and its commit, then resumed", -1, false, true},
    };
    uint32_t value = 0;
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(V(), DwordBytes(value));
        ASSERT_EQ(Arm(), 0);
        ++value;
        Peer writer([&] {
            if (ReadValue(key_.get(), "V").rc != 0) return 1;  // the child's own connection, open
            if (s.at_unlock) vfs_->ExitAtCommit("/user.db", s.code);
            else vfs_->StopAtWrite("/user.db-wal", s.code);
            if (SetDword(key_.get(), "V", value) != 0) return 2;
            // Alive until told: its end would wake the watchers as well.
            char end;
            return read(0, &end, 1) == 0 ? 0 : 3;
        });
        if (s.code >= 0) {
            const Peer::Exit exit = writer.Wait();
            ASSERT_TRUE(exit.exited);
            ASSERT_EQ(exit.code, s.code);
        } else {
            siginfo_t info{};
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(writer.pid()), &info, WSTOPPED | WNOWAIT), 0);
            // Rung, not committed: nothing to report yet, and nothing read.
            EXPECT_FALSE(Signalled(kShort));
            EXPECT_EQ(V(), DwordBytes(value - 1));
            // Resumed while a wait is under way: nothing rings after its
            // commit, so the wait has to look again by itself.
            std::thread resume([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                writer.Kill(SIGCONT);
            });
            EXPECT_TRUE(Signalled(kLong));
            resume.join();
            writer.CloseInput();
            const Peer::Exit exit = writer.Wait();
            ASSERT_TRUE(exit.exited);
            ASSERT_EQ(exit.code, 0);
            EXPECT_EQ(V(), DwordBytes(value));
            continue;
        }
        EXPECT_EQ(Signalled(s.reported ? kLong : kShort), s.reported);
        if (!s.reported) {
            // Nothing changed; the next change is reported as ever.
            EXPECT_EQ(V(), DwordBytes(value - 1));
            ASSERT_EQ(SetDword(key_.get(), "V", value), 0);
            EXPECT_TRUE(Signalled(kLong));
        }
        EXPECT_EQ(V(), DwordBytes(value));
    }
}

}  // namespace
}  // namespace zc::test
