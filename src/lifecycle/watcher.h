// SPDX-License-Identifier: MIT
// The change watcher: one thread per started process that re-arms change
// notification on the selection key, delivers the current filter and calls
// the client's change callback after every change. With no callback to
// call it lets the change pass and stays unarmed, asleep through every
// change (its own process's among them), until a callback is registered.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "zurocontrol.h"

namespace zc {

// The objects a start creates for the watcher. All three exist before the
// thread starts; the thread closes the notification key and the change
// event as it ends.
struct WatcherObjects {
    HObject stop_event = nullptr;
    HKey notification_key = nullptr;
    HObject change_event = nullptr;
};

// Asks for one signal of event at the next value change below key.
int32_t ArmNotification(HKey key, HObject event);

// The thread body; objects is a WatcherObjects that outlives the thread.
uint32_t WatcherMain(void* objects);

// RegisterChangeCallback, THRegisterLoadFilter and THRegisterLoadFilterEx:
// the callback, and the watcher armed again if it is unarmed.
void RegisterChange(ZCChangeCallback callback, uint32_t user_value);
void RegisterLoad(ZCLoadFilterCallback callback);
void RegisterLoadEx(ZCLoadFilterExCallback callback);

}  // namespace zc
