// SPDX-License-Identifier: MIT
#include "frame/library.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "catalogue/maintenance.h"
#include "delivery/delivery.h"
#include "host/host.h"
#include "frame/status.h"
#include "selection/selection_store.h"

namespace zc {

namespace {

constexpr char kRegistryMutexName[] = "ZCRegMutex";
constexpr char kInterfaceVersion[] = "1.0";
constexpr char kFiltersDirectory[] = "Filters";

struct ChangeCallbackPair {
    ZCChangeCallback callback = nullptr;
    uint32_t user_value = 0;
};

// One per process. The handles are written by a start before the started
// flag is published and read by the exports after they have seen it set.
struct LibraryState {
    std::atomic<int32_t> started{0};
    HObject registry_mutex = nullptr;
    HObject stop_event = nullptr;
    HObject watcher_thread = nullptr;
    HKey notification_key = nullptr;
    HObject change_event = nullptr;
    std::atomic<ZCLoadFilterCallback> load_callback{nullptr};
    // The change callback and its user value are only ever read and
    // written together, so that a pass never sees half of a new pair.
    std::mutex change_lock;
    ChangeCallbackPair change;
};

LibraryState g_state;

ChangeCallbackPair ReadChangeCallback() {
    std::lock_guard<std::mutex> lock(g_state.change_lock);
    return g_state.change;
}

int32_t ArmNotification(HKey key, HObject event) {
    return host().RegNotifyChangeKeyValue(key, true, kNotifyChangeLastSet, event, true);
}

uint32_t WatcherMain(void*) {
    // Both exist before the thread starts and stay until it ends.
    HKey notification_key = g_state.notification_key;
    HObject change_event = g_state.change_event;
    const HObject objects[2] = {change_event, g_state.stop_event};
    for (;;) {
        // The change event comes first, so a change pending beside a stop
        // still gets its pass.
        if (host().WaitForMultipleObjects(2, objects, kInfinite) != kWaitObject0) break;
        // Re-arm before reading anything: a write after this point causes
        // one more pass, which will see it. A failed re-arm just means no
        // further passes until the stop.
        ArmNotification(notification_key, change_event);
        if (ZCLoadFilterCallback load = g_state.load_callback.load(std::memory_order_acquire)) {
            DeliverCurrentFilter(load);
        }
        const ChangeCallbackPair change = ReadChangeCallback();
        if (change.callback) change.callback(change.user_value);
    }
    host().RegCloseKey(notification_key);
    host().CloseHandle(change_event);
    return 0;
}

// The stop sequence, shared by ZCUninitialise and a start that is undone.
int32_t Stop() {
    Host& h = host();
    h.EnterLibraryLock();
    if (!g_state.started.load(std::memory_order_acquire)) {
        h.LeaveLibraryLock();
        return StatusNotInitialised;
    }
    g_state.started.store(0, std::memory_order_release);
    g_state.load_callback.store(nullptr, std::memory_order_release);
    h.SetEvent(g_state.stop_event);
    if (h.WaitForSingleObject(g_state.watcher_thread, kInfinite) != kWaitObject0) {
        h.CloseHandle(g_state.stop_event);
        g_state.stop_event = nullptr;
        h.LeaveLibraryLock();
        return StatusThreadFailed;
    }
    // The watcher closed the notification key and the change event.
    g_state.notification_key = nullptr;
    g_state.change_event = nullptr;
    h.CloseHandle(g_state.stop_event);
    h.CloseHandle(g_state.watcher_thread);
    h.CloseHandle(g_state.registry_mutex);
    g_state.stop_event = nullptr;
    g_state.watcher_thread = nullptr;
    g_state.registry_mutex = nullptr;
    h.LeaveLibraryLock();
    return StatusOk;
}

// Creates every object of a start, in order; a failure closes what the
// earlier steps created, latest first.
int32_t CreateObjects() {
    Host& h = host();
    HObject mutex = nullptr;
    if (h.CreateMutex(kRegistryMutexName, &mutex) != kErrorSuccess) return StatusHandleCreateFailed;

    HObject stop_event = nullptr;
    if (h.CreateEvent(&stop_event) != kErrorSuccess) {
        h.CloseHandle(mutex);
        return StatusHandleCreateFailed;
    }

    HKey notification_key = nullptr;
    if (h.RegCreateKeyEx(RootCurrentUser(), kSelectionKeyPath, 0, kKeyNotify, &notification_key) !=
        kErrorSuccess) {
        h.CloseHandle(stop_event);
        h.CloseHandle(mutex);
        return StatusKeyCreateFailed;
    }

    HObject change_event = nullptr;
    if (h.CreateEvent(&change_event) != kErrorSuccess) {
        h.RegCloseKey(notification_key);
        h.CloseHandle(stop_event);
        h.CloseHandle(mutex);
        return StatusHandleCreateFailed;
    }

    if (ArmNotification(notification_key, change_event) != kErrorSuccess) {
        h.CloseHandle(change_event);
        h.RegCloseKey(notification_key);
        h.CloseHandle(stop_event);
        h.CloseHandle(mutex);
        return StatusNotifyFailed;
    }

    g_state.registry_mutex = mutex;
    g_state.stop_event = stop_event;
    g_state.notification_key = notification_key;
    g_state.change_event = change_event;
    HObject thread = nullptr;
    if (h.CreateThread(WatcherMain, nullptr, &thread) != kErrorSuccess) {
        g_state.registry_mutex = g_state.stop_event = g_state.change_event = nullptr;
        g_state.notification_key = nullptr;
        h.CloseHandle(change_event);
        h.RegCloseKey(notification_key);  // also ends the armed notification
        h.CloseHandle(stop_event);
        h.CloseHandle(mutex);
        return StatusThreadFailed;
    }
    g_state.watcher_thread = thread;
    return StatusOk;
}

}  // namespace

bool IsStarted() { return g_state.started.load(std::memory_order_acquire) != 0; }

RegistryMutexLock::RegistryMutexLock() {
    // Not examined: a mutex its holder left abandoned is simply ours now.
    host().WaitForSingleObject(g_state.registry_mutex, kInfinite);
}

RegistryMutexLock::~RegistryMutexLock() { host().ReleaseMutex(g_state.registry_mutex); }

ZCLoadFilterCallback LoadCallback() { return g_state.load_callback.load(std::memory_order_acquire); }

void SetLoadCallback(ZCLoadFilterCallback callback) {
    g_state.load_callback.store(callback, std::memory_order_release);
}

int32_t ZCInitialise() {
    Host& h = host();
    h.EnterLibraryLock();
    if (g_state.started.load(std::memory_order_acquire)) {
        h.LeaveLibraryLock();
        return StatusAlreadyInitialised;
    }
    if (const int32_t status = CreateObjects(); status != StatusOk) {
        h.LeaveLibraryLock();
        return status;
    }
    g_state.started.store(1, std::memory_order_release);
    h.LeaveLibraryLock();

    // The scans install through InstallFilters, which needs the library
    // started, so they run after the lock is left.
    char saved[kMaxPath];
    const uint32_t length = h.GetCurrentDirectory(kMaxPath, saved);
    if (length == 0 || length >= kMaxPath) {
        Stop();
        return StatusDirectoryError;
    }
    if (h.SetCurrentDirectory(".") == kErrorSuccess) ScanForPackages();
    if (h.SetCurrentDirectory(saved) == kErrorSuccess &&
        h.SetCurrentDirectory(kFiltersDirectory) == kErrorSuccess) {
        ScanForPackages();
    }
    if (h.SetCurrentDirectory(saved) != kErrorSuccess) {
        Stop();
        return StatusDirectoryError;
    }
    AuditCatalogue();
    return StatusOk;
}

int32_t ZCUninitialise() { return Stop(); }

int32_t GetZuroControlVersion(int32_t* major, int32_t* minor) {
    char text[sizeof(kInterfaceVersion)];
    std::memcpy(text, kInterfaceVersion, sizeof(text));
    const char* separators = ".\r\n";
    const size_t first = std::strcspn(text, separators);
    const bool has_minor = text[first] != '\0';
    text[first] = '\0';
    *major = static_cast<int32_t>(std::strtol(text, nullptr, 10));
    *minor = 0;
    if (has_minor) {
        char* second = text + first + 1;
        second[std::strcspn(second, separators)] = '\0';
        *minor = static_cast<int32_t>(std::strtol(second, nullptr, 10));
    }
    return StatusOk;
}

int32_t RegisterChangeCallback(ZCChangeCallback callback, uint32_t user_value) {
    if (!IsStarted()) return StatusNotInitialised;
    std::lock_guard<std::mutex> lock(g_state.change_lock);
    g_state.change = ChangeCallbackPair{callback, user_value};
    return StatusOk;
}

}  // namespace zc
