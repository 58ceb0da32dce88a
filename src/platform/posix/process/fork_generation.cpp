// SPDX-License-Identifier: MIT
#include "platform/posix/process/fork_generation.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace zc::posix {

namespace {
std::atomic<uint64_t> g_generation{0};

// The owners made known, by rank; the lock is held from before a fork until
// after it, so that none comes or goes in between.
struct Owners {
    std::mutex mutex;
    std::multimap<int, ForkSafe*> by_rank;
};

Owners& TheOwners() {
    static auto* owners = new Owners;  // never destroyed: forks may come until the very end
    return *owners;
}

void BeforeFork() {
    Owners& owners = TheOwners();
    owners.mutex.lock();
    for (auto& [rank, owner] : owners.by_rank) owner->Prepare();
}

void AfterFork(bool child) {
    Owners& owners = TheOwners();
    for (auto it = owners.by_rank.rbegin(); it != owners.by_rank.rend(); ++it) it->second->Release(child);
    owners.mutex.unlock();
}

void InParent() { AfterFork(false); }

void InChild() {
    g_generation.fetch_add(1, std::memory_order_relaxed);
    AfterFork(true);
}

const bool g_registered = [] {
    pthread_atfork(BeforeFork, InParent, InChild);
    return true;
}();
}  // namespace

ForkGuard::ForkGuard(ForkSafe* owner, ForkSafe::Rank rank) : owner_(owner) {
    (void)g_registered;
    Owners& owners = TheOwners();
    std::lock_guard lock(owners.mutex);
    owners.by_rank.emplace(rank, owner);
}

ForkGuard::~ForkGuard() {
    Owners& owners = TheOwners();
    std::lock_guard lock(owners.mutex);
    for (auto it = owners.by_rank.begin(); it != owners.by_rank.end(); ++it) {
        if (it->second == owner_) {
            owners.by_rank.erase(it);
            return;
        }
    }
}

uint64_t ForkGeneration() {
    (void)g_registered;
    return g_generation.load(std::memory_order_relaxed);
}

void AbandonAfterFork(void* object) {
    static std::mutex mutex;
    static auto* abandoned = new std::vector<void*>;
    std::lock_guard lock(mutex);
    abandoned->push_back(object);
}

}  // namespace zc::posix
