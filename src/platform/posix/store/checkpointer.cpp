// SPDX-License-Identifier: MIT
#include "platform/posix/store/checkpointer.h"

#include <string>
#include <system_error>

#include "platform/posix/process/fork_generation.h"
#include "platform/posix/store/sqlite_db.h"

namespace zc::posix {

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

void Checkpointer::Attach(sqlite3* db) {
    sqlite3_wal_hook(db, OnCommit, this);
    const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(kSizeLimit);
    sqlite3_exec(db, limit.c_str(), nullptr, nullptr, nullptr);
}

int Checkpointer::OnCommit(void* self, sqlite3* db, const char* schema, int frames) {
    auto* checkpointer = static_cast<Checkpointer*>(self);
    int& asked_at = checkpointer->asked_at_;
    if (frames < asked_at) asked_at = 0;  // the WAL restarted
    if (frames >= kLimitFrames) {
        // One checkpoint at a time: another one running makes it fail at
        // once. Busy all the same (another process's): the next commit
        // tries again.
        checkpointer->AwaitIdle();
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        asked_at = 0;
    } else if (frames >= kThresholdFrames && frames - asked_at >= kThresholdFrames / 2) {
        // Once per half threshold of new frames, not at every commit: a
        // checkpoint that finds a frame or two to copy still syncs both
        // files, and its locks contend with the writer's in this process.
        asked_at = frames;
        if (!checkpointer->Request())
            sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
}

void Checkpointer::AwaitIdle() {
    std::unique_lock lock(mutex_);
    pending_ = false;
    idle_.wait(lock, [this] { return !running_; });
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

void Checkpointer::ForkSafety::Prepare() {
    std::unique_lock lock(owner.mutex_);
    owner.idle_.wait(lock, [this] { return !owner.running_; });
    lock.release();
}

void Checkpointer::ForkSafety::Release(bool child) {
    if (child) owner.pending_ = false;
    owner.mutex_.unlock();
}

void Checkpointer::Run() {
    Database db;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return pending_ || stopping_; });
        if (stopping_) return;
        pending_ = false;
        running_ = true;
        lock.unlock();
        if (!db && db.Open(database_, false) == SQLITE_OK) {
            // A connection has no WAL of its own until its first read: a
            // checkpoint before that does nothing and says so by -1 frames.
            int64_t ignored = 0;
            if (db.QueryInt("PRAGMA schema_version", &ignored) != SQLITE_OK) db.Close();
        }
        if (db) sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
        running_ = false;
        idle_.notify_all();
    }
}

}  // namespace zc::posix
