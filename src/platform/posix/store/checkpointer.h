// SPDX-License-Identifier: MIT
// Keeps a store's WAL small. SQLite's automatic checkpoint runs inside the
// commit that crosses its threshold and syncs the files there: milliseconds
// added to one registry write in a few hundred. Here the committing
// connection only reports the size of the WAL and returns; a second
// connection on a thread of its own copies the WAL back and syncs, without
// holding anyone up.
//
// The WAL restarts from its start (and is cut back to the size limit) when
// a writer finds every frame in it copied back and no reader inside it, so
// while writes come one after another with pauses it stays small by itself.
// Under a steady stream of writes a checkpoint that leaves writers running
// never catches up: the writer that finds the WAL past the limit then takes
// the few frames left itself and empties the file before its call returns.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/posix/process/fork_generation.h"

namespace zc::posix {

class Checkpointer {
public:
    // Frames (pages) in the WAL that call for a checkpoint: 1 MiB of 4 KiB pages.
    static constexpr int kThresholdFrames = 256;
    // A WAL this large is emptied by the committing connection itself.
    static constexpr int kLimitFrames = 2 * kThresholdFrames;
    // The size a restarted WAL is cut back to.
    static constexpr int64_t kSizeLimit = 1 << 20;

    explicit Checkpointer(std::string database) : database_(std::move(database)) {}
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Takes over the WAL hook of db, a writable connection to the database.
    void Attach(sqlite3* db);

private:
    // A fork waits for the thread's checkpoint, if one runs, so that no
    // lock of SQLite's own is held by it as the child begins; in the child
    // the thread is gone, and nothing runs or is asked for.
    struct ForkSafety final : ForkSafe {
        explicit ForkSafety(Checkpointer& owner) : owner(owner), guard(this, kCheckpointer) {}
        void Prepare() override;
        void Release(bool child) override;
        Checkpointer& owner;
        ForkGuard guard;
    };

    static int OnCommit(void* self, sqlite3* db, const char* schema, int frames);
    bool Request();  // false when no thread can run it
    // Waits until the thread's checkpoint, if one runs, has ended; cancels
    // one asked for.
    void AwaitIdle();
    void Run();

    std::string database_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool pending_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::unique_ptr<std::thread> thread_;
    uint64_t fork_generation_ = 0;
    // The WAL's frames when a checkpoint was last asked for; the committing
    // connection's, which holds its store's lock.
    int asked_at_ = 0;
    ForkSafety fork_safety_{*this};  // last: gone first
};

}  // namespace zc::posix
