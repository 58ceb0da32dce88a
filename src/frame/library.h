// SPDX-License-Identifier: MIT
// Process-wide library state as the other subsystems see it.
#pragma once

#include <cstdint>

#include "zurocontrol.h"

namespace zc {

// Read first by every export; StatusNotInitialised while false.
bool IsStarted();

// Holds the cross-process registry mutex for a scope. Never nested.
class RegistryMutexLock {
public:
    RegistryMutexLock();
    ~RegistryMutexLock();
    RegistryMutexLock(const RegistryMutexLock&) = delete;
    RegistryMutexLock& operator=(const RegistryMutexLock&) = delete;
};

// The engine's load callback: one atomic word.
ZCLoadFilterCallback LoadCallback();
void SetLoadCallback(ZCLoadFilterCallback callback);

int32_t ZCInitialise();
int32_t ZCUninitialise();
int32_t GetZuroControlVersion(int32_t* major, int32_t* minor);
int32_t RegisterChangeCallback(ZCChangeCallback callback, uint32_t user_value);

}  // namespace zc
