// SPDX-License-Identifier: MIT
#include "core/library_state.h"

#include <atomic>
#include <mutex>

namespace zc {

namespace {

// One per process. The mutex handle is written by a start before the started
// flag is published and read by the exports after they have seen it set.
struct LibraryState {
    std::atomic<int32_t> started{0};
    HObject registry_mutex = nullptr;
    // Two words, so not one atomic: a small lock that is held only to copy
    // them, never across a call.
    std::mutex load_lock;
    LoadCallbackForm load;
    // The change callback and its user value are only ever read and
    // written together, so that a pass never sees half of a new pair.
    std::mutex change_lock;
    ChangeCallbackPair change;
};

LibraryState g_state;

}  // namespace

bool IsStarted() { return g_state.started.load(std::memory_order_acquire) != 0; }

RegistryMutexLock::RegistryMutexLock() {
    // Not examined: a mutex its holder left abandoned is simply ours now.
    host().WaitForSingleObject(g_state.registry_mutex, kInfinite);
}

RegistryMutexLock::~RegistryMutexLock() { host().ReleaseMutex(g_state.registry_mutex); }

LoadCallbackForm LoadCallback() {
    std::lock_guard<std::mutex> lock(g_state.load_lock);
    return g_state.load;
}

void SetLoadCallback(ZCLoadFilterCallback callback) {
    std::lock_guard<std::mutex> lock(g_state.load_lock);
    g_state.load = LoadCallbackForm{callback, nullptr};
}

void SetLoadCallbackEx(ZCLoadFilterExCallback callback) {
    std::lock_guard<std::mutex> lock(g_state.load_lock);
    g_state.load = LoadCallbackForm{nullptr, callback};
}

ChangeCallbackPair ChangeCallback() {
    std::lock_guard<std::mutex> lock(g_state.change_lock);
    return g_state.change;
}

void SetChangeCallback(ZCChangeCallback callback, uint32_t user_value) {
    std::lock_guard<std::mutex> lock(g_state.change_lock);
    g_state.change = ChangeCallbackPair{callback, user_value};
}

void SetStarted(bool started) { g_state.started.store(started ? 1 : 0, std::memory_order_release); }

HObject RegistryMutex() { return g_state.registry_mutex; }

void SetRegistryMutex(HObject mutex) { g_state.registry_mutex = mutex; }

}  // namespace zc
