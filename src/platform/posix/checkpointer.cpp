// SPDX-License-Identifier: MIT
#include "platform/posix/checkpointer.h"

#include <system_error>

#include "platform/posix/fork_generation.h"
#include "platform/posix/sqlite_db.h"

namespace zc::posix {

namespace {
constexpr int kThresholdFrames = 1000;  // SQLite's own default
}

Checkpointer::~Checkpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (!thread_) return;
    if (fork_generation_ != ForkGeneration()) {
        AbandonAfterFork(thread_.release());
        return;
    }
    thread_->join();
}

void Checkpointer::Attach(sqlite3* db) { sqlite3_wal_hook(db, OnCommit, this); }

int Checkpointer::OnCommit(void* self, sqlite3* db, const char* schema, int frames) {
    if (frames < kThresholdFrames) return SQLITE_OK;
    if (!static_cast<Checkpointer*>(self)->Request()) sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

bool Checkpointer::Request() {
    std::lock_guard lock(mutex_);
    if (thread_ && fork_generation_ != ForkGeneration()) {
        AbandonAfterFork(thread_.release());  // the parent's thread is not in this process
        pending_ = false;
    }
    if (!thread_) {
        try {
            fork_generation_ = ForkGeneration();
            thread_ = std::make_unique<std::thread>([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    pending_ = true;
    wake_.notify_one();
    return true;
}

void Checkpointer::Run() {
    Database db;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return pending_ || stopping_; });
        if (stopping_) return;
        pending_ = false;
        lock.unlock();
        if (db || db.Open(database_, false) == SQLITE_OK)
            sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}

}  // namespace zc::posix
