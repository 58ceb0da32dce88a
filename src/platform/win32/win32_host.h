// SPDX-License-Identifier: MIT
// The Win32 host: every host service passed straight to the real registry,
// kernel objects and file system (ADVAPI32, KERNEL32).
#pragma once

#include <memory>

#include "host/host.h"

namespace zc {

// A host of its own over the same system services as PlatformHost(); there
// is only one registry, so it shares all state with it. Tests wrap it.
std::unique_ptr<Host> CreateWin32Host();

// The process's library lock: a critical section initialised when the
// library is attached to the process (library_lock.cpp).
void EnterWin32LibraryLock();
void LeaveWin32LibraryLock();

}  // namespace zc
