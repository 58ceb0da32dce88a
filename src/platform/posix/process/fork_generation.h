// SPDX-License-Identifier: MIT
// Detects that the process is the child of a fork: connections, lock files
// and threads of the parent are not the child's, so their owners reopen them.
#pragma once

#include <cstdint>
#include <mutex>

namespace zc::posix {

// Bumped in the child of every fork.
uint64_t ForkGeneration();

// An owner of in-process locks that a child's first call takes. Held by
// another thread of the parent as it forks, a lock would stay held in the
// child for ever, and that call would wait for it for ever. Made known
// through a ForkGuard, the owner is asked to take its locks before every
// fork (Prepare, on the forking thread) and to give them back after it,
// in the parent and in the child alike (Release): so a fork always finds
// them free. Owners are asked by rank, and given back in the reverse, so
// that the order is the one in which their users nest the locks.
class ForkSafe {
public:
    enum Rank {
        kNotifier,      // it reads the stores' stamps under its lock
        kStore,         // a commit asks for a checkpoint under the store's lock
        kCheckpointer,
        kHandles,       // the leaves: taken under nothing else, nothing taken under them
    };
    virtual void Prepare() = 0;
    // child: in the child, where the parent's other threads are gone.
    virtual void Release(bool child) = 0;

protected:
    ~ForkSafe() = default;
};

// The registration of a ForkSafe for as long as it lives; it must not be
// made or dropped under one of the locks of an owner made known.
class ForkGuard {
public:
    ForkGuard(ForkSafe* owner, ForkSafe::Rank rank);
    ~ForkGuard();
    ForkGuard(const ForkGuard&) = delete;
    ForkGuard& operator=(const ForkGuard&) = delete;

private:
    ForkSafe* owner_;
};

// The ForkSafe of one plain mutex.
class ForkSafeMutex final : public ForkSafe {
public:
    explicit ForkSafeMutex(std::mutex& mutex, Rank rank) : mutex_(mutex), guard_(this, rank) {}
    void Prepare() override { mutex_.lock(); }
    void Release(bool) override { mutex_.unlock(); }

private:
    std::mutex& mutex_;
    ForkGuard guard_;
};

// Keeps an object inherited through fork alive and reachable, never to be
// destroyed: it belongs to the parent (a connection, a thread object).
void AbandonAfterFork(void* object);

}  // namespace zc::posix
