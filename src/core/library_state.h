// SPDX-License-Identifier: MIT
// The process-wide LibraryState as the floors above see it: the started
// flag, the registry mutex, the two callback registrations. The lifecycle
// owns the state's kernel objects and is the only writer of the flag and the
// mutex handle.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "zurocontrol.h"

namespace zc {

// Read first by every export but the version; StatusNotInitialised while
// false. The exports' table (src/exports.cpp) is the one reader.
bool IsStarted();

// Holds the cross-process registry mutex for a scope. Never nested: only the
// exports' table, the start-up steps and the delivery's read take it.
class RegistryMutexLock {
public:
    RegistryMutexLock();
    ~RegistryMutexLock();
    RegistryMutexLock(const RegistryMutexLock&) = delete;
    RegistryMutexLock& operator=(const RegistryMutexLock&) = delete;
};

// The engine's load callback in one of its two forms, or none: at most one
// of the two is set. Read and replaced as one, so that a delivery calls
// exactly what was registered when its caller read it.
struct LoadCallbackForm {
    ZCLoadFilterCallback plain = nullptr;
    ZCLoadFilterExCallback with_length = nullptr;
    explicit operator bool() const { return plain || with_length; }
};
LoadCallbackForm LoadCallback();
// Each replaces whatever form was registered; null in either clears both.
void SetLoadCallback(ZCLoadFilterCallback callback);
void SetLoadCallbackEx(ZCLoadFilterExCallback callback);

// The client's change callback and its user value, read and replaced as one.
struct ChangeCallbackPair {
    ZCChangeCallback callback = nullptr;
    uint32_t user_value = 0;
};
ChangeCallbackPair ChangeCallback();
void SetChangeCallback(ZCChangeCallback callback, uint32_t user_value);

// ---- For the lifecycle ------------------------------------------------------
// The mutex handle is put in place before the flag is published and taken
// away only after the flag is cleared.
void SetStarted(bool started);
HObject RegistryMutex();
void SetRegistryMutex(HObject mutex);

}  // namespace zc
