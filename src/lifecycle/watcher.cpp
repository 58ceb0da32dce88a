// SPDX-License-Identifier: MIT
#include "lifecycle/watcher.h"

#include "core/library_state.h"
#include "delivery/delivery.h"

namespace zc {

int32_t ArmNotification(HKey key, HObject event) {
    return host().RegNotifyChangeKeyValue(key, true, kNotifyChangeLastSet, event, true);
}

uint32_t WatcherMain(void* arg) {
    const WatcherObjects objects = *static_cast<const WatcherObjects*>(arg);
    const HObject wait_for[2] = {objects.change_event, objects.stop_event};
    for (;;) {
        // The change event comes first, so a change pending beside a stop
        // still gets its pass.
        if (host().WaitForMultipleObjects(2, wait_for, kInfinite) != kWaitObject0) break;
        // Re-arm before reading anything: a write after this point causes
        // one more pass, which will see it. A failed re-arm just means no
        // further passes until the stop.
        ArmNotification(objects.notification_key, objects.change_event);
        if (const LoadCallbackForm load = LoadCallback()) DeliverCurrentFilter(load);
        const ChangeCallbackPair change = ChangeCallback();
        if (change.callback) change.callback(change.user_value);
    }
    host().RegCloseKey(objects.notification_key);
    host().CloseHandle(objects.change_event);
    return 0;
}

}  // namespace zc
