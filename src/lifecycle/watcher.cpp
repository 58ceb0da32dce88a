// SPDX-License-Identifier: MIT
#include "lifecycle/watcher.h"

#include <atomic>

#include "core/library_state.h"
#include "delivery/delivery.h"

namespace zc {

namespace {

// The watcher's key and event while it is unarmed; taken (exchanged for
// null) by whoever arms it again. A registration that takes them as the
// watcher ends arms a handle closed or closing, which only fails: handles
// are never reused.
std::atomic<HKey> g_unarmed_key{nullptr};
std::atomic<HObject> g_unarmed_event{nullptr};

bool HasCallback() { return LoadCallback() || ChangeCallback().callback; }

void ArmIfUnarmed() {
    const HKey key = g_unarmed_key.exchange(nullptr, std::memory_order_acq_rel);
    if (key) ArmNotification(key, g_unarmed_event.load(std::memory_order_acquire));
}

}  // namespace

int32_t ArmNotification(HKey key, HObject event) {
    return host().RegNotifyChangeKeyValue(key, true, kNotifyChangeLastSet, event, true);
}

// The callback is published before the watcher is looked at, and the
// watcher marks itself unarmed before it looks at the callbacks: one of
// the two finds the other's mark, and the one that takes the key arms.
void RegisterChange(ZCChangeCallback callback, uint32_t user_value) {
    SetChangeCallback(callback, user_value);
    if (callback) ArmIfUnarmed();
}

void RegisterLoad(ZCLoadFilterCallback callback) {
    SetLoadCallback(callback);
    if (callback) ArmIfUnarmed();
}

void RegisterLoadEx(ZCLoadFilterExCallback callback) {
    SetLoadCallbackEx(callback);
    if (callback) ArmIfUnarmed();
}

uint32_t WatcherMain(void* arg) {
    const WatcherObjects objects = *static_cast<const WatcherObjects*>(arg);
    const HObject wait_for[2] = {objects.change_event, objects.stop_event};
    for (;;) {
        // The change event comes first, so a change pending beside a stop
        // still gets its pass.
        if (host().WaitForMultipleObjects(2, wait_for, kInfinite) != kWaitObject0) break;
        // Re-armed, while there is a callback to call, before anything is
        // read: a write after this point causes one more pass, which will
        // see it. A failed re-arm just means no further passes until the
        // stop. Without a callback the pass ends unarmed, and the next
        // registration arms.
        g_unarmed_event.store(objects.change_event, std::memory_order_release);
        g_unarmed_key.store(objects.notification_key, std::memory_order_release);
        if (!HasCallback()) continue;
        ArmIfUnarmed();
        if (const LoadCallbackForm load = LoadCallback()) DeliverCurrentFilter(load);
        const ChangeCallbackPair change = ChangeCallback();
        if (change.callback) change.callback(change.user_value);
    }
    g_unarmed_key.store(nullptr, std::memory_order_release);
    host().RegCloseKey(objects.notification_key);
    host().CloseHandle(objects.change_event);
    return 0;
}

}  // namespace zc
