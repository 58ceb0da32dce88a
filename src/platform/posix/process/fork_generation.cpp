// SPDX-License-Identifier: MIT
#include "platform/posix/process/fork_generation.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace zc::posix {

namespace {
std::atomic<uint64_t> g_generation{0};

void InChild() { g_generation.fetch_add(1, std::memory_order_relaxed); }

const bool g_registered = [] {
    pthread_atfork(nullptr, nullptr, InChild);
    return true;
}();
}  // namespace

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
