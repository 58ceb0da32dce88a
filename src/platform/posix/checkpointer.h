// SPDX-License-Identifier: MIT
// Checkpoints a store's WAL on a thread of its own. SQLite's automatic
// checkpoint runs inside the commit that crosses the threshold and syncs
// the files there: milliseconds added to one registry write in a few
// hundred. Here the committing connection only reports the size of the WAL
// and returns; a second connection copies it back and syncs in the
// background.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zc::posix {

class Checkpointer {
public:
    explicit Checkpointer(std::string database) : database_(std::move(database)) {}
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Takes over the WAL hook of db, a writable connection to the database.
    void Attach(sqlite3* db);

private:
    static int OnCommit(void* self, sqlite3* db, const char* schema, int frames);
    bool Request();  // false when no thread can run it
    void Run();

    std::string database_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    std::unique_ptr<std::thread> thread_;
    uint64_t fork_generation_ = 0;
};

}  // namespace zc::posix
