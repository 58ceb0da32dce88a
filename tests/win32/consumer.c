// SPDX-License-Identifier: MIT
/* An engine's view of zurocontrol.dll: a C program built against the public
 * header and the import library, with the DLL beside it. It starts the
 * library, has a change reach its cdecl callbacks on the watcher thread (the
 * load callback in the form told the length: a size_t among 32-bit
 * arguments), and stops it. It leaves the registry as it found no Software\Zuro: deleted. */
#include <stdio.h>
#include <windows.h>

#include "zurocontrol.h"

static HANDLE g_changed;
static volatile LONG g_user_value = -1;
static volatile DWORD g_callback_thread;

static void ZC_CALL OnChange(uint32_t user_value) {
    g_user_value = (LONG)user_value;
    g_callback_thread = GetCurrentThreadId();
    SetEvent(g_changed);
}

static HANDLE g_loaded;
static volatile LONG g_load_source = -1, g_load_handle = -1, g_load_flags = -1;
static volatile size_t g_load_length = (size_t)-1;

static int32_t ZC_CALL OnLoad(int32_t source, const unsigned char *data, size_t length, int32_t handle,
                              int32_t flags) {
    (void)data;
    g_load_source = source;
    g_load_length = length;
    g_load_handle = handle;
    g_load_flags = flags;
    SetEvent(g_loaded);
    return 0;
}

static int g_failures;
#define CHECK(condition)                                              \
    do {                                                              \
        if (!(condition)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++g_failures;                                             \
        }                                                             \
    } while (0)

static void ResetRegistry(void) {
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Zuro");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Zuro");
}

int main(void) {
    char temp[MAX_PATH], dir[MAX_PATH], previous[MAX_PATH];
    int32_t major = -1, minor = -1, room = -1;
    int32_t status;

    ResetRegistry();
    /* Start-up scans the current directory for packages: an empty one. */
    if (!GetTempPathA(MAX_PATH, temp) || !GetCurrentDirectoryA(MAX_PATH, previous)) return 2;
    snprintf(dir, sizeof dir, "%szc-consumer-%lu", temp, GetCurrentProcessId());
    if (!CreateDirectoryA(dir, NULL) || !SetCurrentDirectoryA(dir)) return 2;
    g_changed = CreateEventA(NULL, FALSE, FALSE, NULL);
    g_loaded = CreateEventA(NULL, FALSE, FALSE, NULL);

    CHECK(GetZuroControlVersion(&major, &minor) == StatusOk && major == 1 && minor == 0);
    CHECK(RegisterChangeCallback(OnChange, 42) == StatusNotInitialised);
    CHECK(ZCInitialise() == StatusOk);
    CHECK(RegisterChangeCallback(OnChange, 42) == StatusOk);
    CHECK(THRegisterLoadFilterEx(OnLoad) == StatusOk);
    status = FilterSetRoomID(4);
    CHECK(status == StatusOk);
    CHECK(WaitForSingleObject(g_changed, 10000) == WAIT_OBJECT_0);
    CHECK(g_user_value == 42);
    /* The watcher delivered before it called the change callback. */
    CHECK(WaitForSingleObject(g_loaded, 0) == WAIT_OBJECT_0);
    CHECK(g_load_source == ZC_SOURCE_BUILTIN && g_load_length == 0 && g_load_handle >= 0 && g_load_flags == 1);
    CHECK(g_callback_thread != 0 && g_callback_thread != GetCurrentThreadId());
    CHECK(FilterGetRoomID(&room) == StatusOk && room == 4);
    CHECK(ZCUninitialise() == StatusOk);
    CHECK(FilterGetRoomID(&room) == StatusNotInitialised);

    CloseHandle(g_changed);
    CloseHandle(g_loaded);
    SetCurrentDirectoryA(previous);
    RemoveDirectoryA(dir);
    ResetRegistry();
    if (g_failures == 0) printf("consumer: all checks passed\n");
    return g_failures == 0 ? 0 : 1;
}
