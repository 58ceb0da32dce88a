// SPDX-License-Identifier: MIT
// The POSIX store's files stay small however many writes it takes, also
// while other processes have the library started and watch the selection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/host_test_util.h"
#include "host/posix_fault_vfs.h"
#include "host/posix_host_util.h"
#include "zurocontrol.h"

namespace zc::test {
namespace {

constexpr char kSelected[] = "Software\\Zuro\\ZuroControl\\1.0\\TavinHph\\Selected";

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

std::atomic<int> g_changes{0};
void ZC_CALL CountChange(uint32_t) { ++g_changes; }

// A process with the library started, watching the selection until told
// to stop (its end of the pipe closes); it says how many changes it saw.
std::unique_ptr<ForkedChild> StartedLibrary(const std::string& work, int stop_pipe[2]) {
    return std::make_unique<ForkedChild>([&, work](const ForkedChild::Say& say) -> std::string {
        close(stop_pipe[1]);
        if (chdir(work.c_str()) != 0) return "cannot enter the working directory";
        if (ZCInitialise() != StatusOk) return "cannot start the library";
        RegisterChangeCallback(CountChange, 0);
        say("started");
        char byte;
        while (read(stop_pipe[0], &byte, 1) > 0) {
        }
        ZCUninitialise();
        say("changes " + std::to_string(g_changes.load()));
        return "";
    });
}

class PosixWal : public StoreTest {};

TEST_F(PosixWal, TheFilesStaySmallOverManyWritesWhileLibrariesWatch) {
    constexpr int kWatchers = 4;
    constexpr int kWrites = 100000;
    constexpr int64_t kLimit = 4 << 20;  // database, WAL and shared memory together
    const std::string work = store_.dir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);

    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::vector<std::unique_ptr<ForkedChild>> watchers;
    for (int i = 0; i < kWatchers; ++i) {
        watchers.push_back(StartedLibrary(work, stop));
        ASSERT_EQ(watchers.back()->ReadLine(), "started");
    }

    const std::string database = store_.dir() + "/user.db";
    auto files = [&] { return FileSize(database) + FileSize(database + "-wal") + FileSize(database + "-shm"); };
    RegKey key;
    ASSERT_EQ(Create(RootCurrentUser(), kSelected, &key), 0);
    int64_t largest = 0;
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_EQ(SetDword(key.get(), i % 2 ? "RoomID" : "EffectID", static_cast<uint32_t>(i)), 0) << i;
        if (i % 1000 == 0) largest = std::max(largest, files());
    }
    EXPECT_LE(files(), kLimit) << "database " << FileSize(database) << ", WAL " << FileSize(database + "-wal")
                               << ", shared memory " << FileSize(database + "-shm");
    EXPECT_LE(largest, kLimit) << "the largest size seen along the way";
    EXPECT_EQ(ReadValue(key.get(), "RoomID").bytes, DwordBytes(kWrites - 1));

    close(stop[1]);
    close(stop[0]);
    for (auto& watcher : watchers) {
        std::optional<std::string> seen = watcher->ReadLine(std::chrono::seconds(60));
        ASSERT_TRUE(seen && seen->rfind("changes ", 0) == 0) << seen.value_or("no answer");
        EXPECT_GT(std::stoi(seen->substr(8)), 0) << "a watcher saw no change";
        EXPECT_EQ(watcher->Verdict(), "PASS");
    }
}

// A checkpoint syncs the database and the WAL however few frames it copies:
// asked for again at every commit once the WAL is past its threshold, a
// steady stream of writes had the files synced up to once a write.
class PosixWalSyncs : public StoreTest {
protected:
    void SetUp() override { vfs_ = &FaultVfs::Install(); }  // before the store's connection opens
    FaultVfs* vfs_ = nullptr;
};

TEST_F(PosixWalSyncs, ASteadyStreamOfWritesSyncsTheFilesRarely) {
    constexpr int kWrites = 5000;
    const std::string work = store_.dir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    // Watchers read the store after every write, as they do in use.
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::vector<std::unique_ptr<ForkedChild>> watchers;
    for (int i = 0; i < 2; ++i) {
        watchers.push_back(StartedLibrary(work, stop));
        ASSERT_EQ(watchers.back()->ReadLine(), "started");
    }
    RegKey key;
    ASSERT_EQ(Create(RootCurrentUser(), kSelected, &key), 0);
    vfs_->CountSyncs("/user.db");
    for (int i = 0; i < kWrites; ++i)
        ASSERT_EQ(SetDword(key.get(), i % 2 ? "RoomID" : "EffectID", static_cast<uint32_t>(i)), 0) << i;
    const int syncs = vfs_->syncs();
    close(stop[1]);
    close(stop[0]);
    for (auto& watcher : watchers) {
        watcher->ReadLine(std::chrono::seconds(60));
        EXPECT_EQ(watcher->Verdict(), "PASS");
    }
    // Two frames a write; a checkpoint asked for every half threshold of
    // them and an emptying at the limit come to well under one sync in
    // twenty writes (about one in fifty here; one in fifteen before).
    EXPECT_LE(syncs, kWrites / 20);
    EXPECT_EQ(ReadValue(key.get(), "RoomID").bytes, DwordBytes(kWrites - 1));
}

}  // namespace
}  // namespace zc::test
