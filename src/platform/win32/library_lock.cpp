// SPDX-License-Identifier: MIT
// The library lock and the DLL's process attach and detach.
//
// In zurocontrol.dll, DllMain initialises the lock at process attach and
// deletes it at detach. Executables that link the library statically (the
// tests, benchmarks, tools) have no DllMain of ours, so a static object gives
// them the same two steps at start-up and exit. The image's own header says
// which of the two owns the lock, so there is always exactly one lock,
// initialised exactly once.
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace zc {

namespace {

CRITICAL_SECTION g_library_lock;

bool ImageIsDll() {
    const auto* base = reinterpret_cast<const unsigned char*>(&__ImageBase);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    return (nt->FileHeader.Characteristics & IMAGE_FILE_DLL) != 0;
}

struct ExecutableAttach {
    ExecutableAttach() {
        if (!ImageIsDll()) InitializeCriticalSection(&g_library_lock);
    }
    ~ExecutableAttach() {
        if (!ImageIsDll()) DeleteCriticalSection(&g_library_lock);
    }
    ExecutableAttach(const ExecutableAttach&) = delete;
    ExecutableAttach& operator=(const ExecutableAttach&) = delete;
};

ExecutableAttach g_executable_attach;

}  // namespace

void EnterWin32LibraryLock() { EnterCriticalSection(&g_library_lock); }
void LeaveWin32LibraryLock() { LeaveCriticalSection(&g_library_lock); }

}  // namespace zc

// Process detach does not stop a library that is still started: the client
// must call ZCUninitialise before unloading it.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            DisableThreadLibraryCalls(module);
            InitializeCriticalSection(&zc::g_library_lock);
            break;
        case DLL_PROCESS_DETACH:
            DeleteCriticalSection(&zc::g_library_lock);
            break;
        default:
            break;
    }
    return TRUE;
}
