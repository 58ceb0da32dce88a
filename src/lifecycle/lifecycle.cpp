// SPDX-License-Identifier: MIT
#include "lifecycle/lifecycle.h"

#include <cstdlib>
#include <cstring>

#include "core/library_state.h"
#include "core/names.h"
#include "core/status.h"
#include "host/host.h"
#include "installation/maintenance.h"
#include "lifecycle/watcher.h"
#include "selection/selection_store.h"

namespace zc {

namespace {

// The lifecycle's part of the process's LibraryState: written under the
// library lock, by a start before the watcher exists and by the stop after
// it has ended.
WatcherObjects g_watcher;
HObject g_watcher_thread = nullptr;

// The stop sequence, shared by ZCUninitialise and a start that is undone.
int32_t Stop() {
    Host& h = host();
    h.EnterLibraryLock();
    if (!IsStarted()) {
        h.LeaveLibraryLock();
        return StatusNotInitialised;
    }
    SetStarted(false);
    SetLoadCallback(nullptr);
    h.SetEvent(g_watcher.stop_event);
    if (h.WaitForSingleObject(g_watcher_thread, kInfinite) != kWaitObject0) {
        h.CloseHandle(g_watcher.stop_event);
        g_watcher.stop_event = nullptr;
        h.LeaveLibraryLock();
        return StatusThreadFailed;
    }
    // The watcher closed the notification key and the change event.
    g_watcher.notification_key = nullptr;
    g_watcher.change_event = nullptr;
    h.CloseHandle(g_watcher.stop_event);
    h.CloseHandle(g_watcher_thread);
    h.CloseHandle(RegistryMutex());
    g_watcher.stop_event = nullptr;
    g_watcher_thread = nullptr;
    SetRegistryMutex(nullptr);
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

    SetRegistryMutex(mutex);
    g_watcher = WatcherObjects{stop_event, notification_key, change_event};
    HObject thread = nullptr;
    if (h.CreateThread(WatcherMain, &g_watcher, &thread) != kErrorSuccess) {
        SetRegistryMutex(nullptr);
        g_watcher = WatcherObjects{};
        h.CloseHandle(change_event);
        h.RegCloseKey(notification_key);  // also ends the armed notification
        h.CloseHandle(stop_event);
        h.CloseHandle(mutex);
        return StatusThreadFailed;
    }
    g_watcher_thread = thread;
    return StatusOk;
}

}  // namespace

int32_t StartLibrary() {
    Host& h = host();
    h.EnterLibraryLock();
    if (IsStarted()) {
        h.LeaveLibraryLock();
        return StatusAlreadyInitialised;
    }
    if (const int32_t status = CreateObjects(); status != StatusOk) {
        h.LeaveLibraryLock();
        return status;
    }
    SetStarted(true);
    h.LeaveLibraryLock();

    // The scans and the audit take the registry mutex themselves, so they
    // run after the lock is left.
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

int32_t StopLibrary() { return Stop(); }

int32_t ReadInterfaceVersion(int32_t* major, int32_t* minor) {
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

}  // namespace zc
