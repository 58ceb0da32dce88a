// SPDX-License-Identifier: MIT
// What only the Win32 host does: its roots are the predefined keys, its
// threads start through a stdcall entry, and the library lock of a
// statically linked executable exists without a DllMain.
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "host/host.h"
#include "core/registry.h"
#include "platform/win32/windows_api.h"
#include "support/store.h"

namespace zc::test {
namespace {

TEST(Win32Host, RootsAreThePredefinedKeys) {
    EXPECT_EQ(reinterpret_cast<HKEY>(RootCurrentUser()), HKEY_CURRENT_USER);
    EXPECT_EQ(reinterpret_cast<HKEY>(RootLocalMachine()), HKEY_LOCAL_MACHINE);
}

using Win32HostStore = StoreTest;

// A key made through the host is the registry's own: the system calls see it
// and its values, byte for byte.
TEST_F(Win32HostStore, KeysAndValuesAreTheRegistrysOwn) {
    RegKey key;
    ASSERT_EQ(host().RegCreateKeyEx(RootCurrentUser(), "Software\\Zuro\\Probe\\Deep", 0, kKeyAllAccess, key.out()),
              kErrorSuccess);
    const uint8_t text[] = "abc";
    ASSERT_EQ(host().RegSetValueEx(key.get(), "Text", kRegSz, text, sizeof text), kErrorSuccess);

    HKEY native = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Zuro\\Probe\\Deep", 0, KEY_READ, &native), ERROR_SUCCESS);
    DWORD type = 0;
    BYTE data[16] = {};
    DWORD size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(native, "Text", nullptr, &type, data, &size), ERROR_SUCCESS);
    RegCloseKey(native);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(std::memcmp(data, text, sizeof text), 0);
}

std::atomic<void*> g_seen_arg{nullptr};

uint32_t ReportArg(void* arg) {
    g_seen_arg = arg;
    return 0xC0FFEE;
}

TEST(Win32Host, ThreadRunsTheBodyWithItsArgumentAndKeepsItsExitCode) {
    int marker = 0;
    HObject thread = nullptr;
    ASSERT_EQ(host().CreateThread(ReportArg, &marker, &thread), kErrorSuccess);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(host().WaitForSingleObject(thread, 10000), kWaitObject0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(reinterpret_cast<HANDLE>(thread), &code));
    EXPECT_EQ(code, 0xC0FFEEu);
    EXPECT_EQ(g_seen_arg.load(), &marker);
    EXPECT_EQ(host().CloseHandle(thread), kErrorSuccess);
}

// The test executable links the library statically: its lock comes from a
// static object, not from DllMain. It must exist, and exclude.
TEST(Win32Host, LibraryLockOfAStaticExecutableExcludes) {
    auto worker = [](void* arg) -> uint32_t {
        auto* flags = static_cast<std::atomic<bool>*>(arg);
        for (int i = 0; i < 2000; ++i) {
            host().EnterLibraryLock();
            if (flags[0].exchange(true)) flags[1] = true;
            Sleep(0);
            flags[0] = false;
            host().LeaveLibraryLock();
        }
        return 0;
    };
    // [0]: a thread is inside; [1]: two were inside at once.
    std::atomic<bool> flags[2] = {false, false};
    HObject threads[2] = {};
    for (HObject& thread : threads) ASSERT_EQ(host().CreateThread(worker, flags, &thread), kErrorSuccess);
    for (HObject thread : threads) {
        EXPECT_EQ(host().WaitForSingleObject(thread, 60000), kWaitObject0);
        host().CloseHandle(thread);
    }
    EXPECT_FALSE(flags[1].load()) << "two threads were inside the library lock at once";
}

}  // namespace
}  // namespace zc::test
