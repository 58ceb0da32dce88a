// SPDX-License-Identifier: MIT
// The Win32 host: each service is one call of the real function. Handles
// pass through unchanged (the roots are the predefined keys themselves); the
// only work here is converting between the interface's fixed-width types and
// the Windows ones, and turning BOOL results into error codes.
#include "platform/win32/win32_host.h"

#include <cstring>
#include <new>

#include "platform/win32/windows_api.h"

namespace zc {

namespace {

// The error table's codes are the system's own.
#define ZC_CHECK_HOST_ERROR(code, name, windows_name, sentence) \
    static_assert(kError##name == windows_name, #windows_name);
// Expands to one static_assert per entry, so a code that differs from the system's stops the
// build. This is what lets the methods below return Windows results without translating them.
ZC_HOST_ERROR_LIST(ZC_CHECK_HOST_ERROR)
#undef ZC_CHECK_HOST_ERROR

HKEY Native(HKey key) { return reinterpret_cast<HKEY>(key); }
HANDLE Native(HObject object) { return reinterpret_cast<HANDLE>(object); }
HANDLE Native(HFind find) { return reinterpret_cast<HANDLE>(find); }

// A BOOL call's result as an error code: 0, or the thread's last error
// (never 0 for a failure, even if the call left none behind).
int32_t LastErrorUnless(BOOL succeeded) {
    if (succeeded) return kErrorSuccess;
    // Read at once, because another system call could replace the thread's last error. Callers
    // pass the API result straight in, with no other call between.
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<int32_t>(error) : kErrorGenFailure;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 2 give 4294967298, in units of 100 nanoseconds.
uint64_t Ticks(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Copies a DWORD in/out argument: the caller's uint32_t is not a DWORD
// (unsigned int against unsigned long), though both are 32 bits.
class DwordArg {
public:
    explicit DwordArg(uint32_t* target) : target_(target), value_(target ? *target : 0) {}
    // Writes back on failure too, so when a buffer is too small the size the system asks for still
    // reaches the caller. In a return statement the call finishes first, and the destructor runs
    // after it.
    ~DwordArg() {
        if (target_) *target_ = static_cast<uint32_t>(value_);
    }
    // A copy would write to the same target a second time, perhaps with an older value.
    DwordArg(const DwordArg&) = delete;
    DwordArg& operator=(const DwordArg&) = delete;
    // A null target stays null, so the system sees an argument left out rather than a pointer to a
    // dummy.
    DWORD* get() { return target_ ? &value_ : nullptr; }

private:
    uint32_t* target_;
    DWORD value_;
};

// Allocated by CreateThread and owned by the new thread once that has started; if the start fails,
// the creator still owns it.
struct ThreadStart {
    ThreadBody body;
    void* arg;
};

DWORD WINAPI ThreadEntry(LPVOID parameter) noexcept {
    // The record is copied and freed before the body runs, so nothing leaks even if the body never
    // returns. Being noexcept, the function ends the process if an exception leaves the body.
    const ThreadStart start = *static_cast<ThreadStart*>(parameter);
    delete static_cast<ThreadStart*>(parameter);
    return start.body(start.arg);
}

void CopyName(char name[kMaxPath], const WIN32_FIND_DATAA& data) {
    // The copy below takes kMaxPath bytes from the field, so the two sizes must agree.
    static_assert(sizeof(data.cFileName) == kMaxPath);
    std::memcpy(name, data.cFileName, kMaxPath);
    // Guarantees a terminated string whatever the field held; a name that fits is not altered.
    name[kMaxPath - 1] = '\0';
}

class Win32Host final : public Host {
public:
    // ---- Registry -------------------------------------------------------
    int32_t RegCreateKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access,
                           HKey* out) override {
        HKEY key = nullptr;
        // The null arguments leave the class unset and the security at its default. The last one
        // means the caller is not told whether the key was created or already there.
        const LONG result = RegCreateKeyExA(Native(parent), subkey, 0, nullptr, options, access, nullptr, &key,
                                            nullptr);
        *out = result == ERROR_SUCCESS ? reinterpret_cast<HKey>(key) : nullptr;
        return result;
    }

    int32_t RegOpenKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access,
                         HKey* out) override {
        HKEY key = nullptr;
        const LONG result = RegOpenKeyExA(Native(parent), subkey, options, access, &key);
        *out = result == ERROR_SUCCESS ? reinterpret_cast<HKey>(key) : nullptr;
        return result;
    }

    int32_t RegOpenKey(HKey parent, const char* subkey, HKey* out) override {
        HKEY key = nullptr;
        const LONG result = RegOpenKeyA(Native(parent), subkey, &key);
        *out = result == ERROR_SUCCESS ? reinterpret_cast<HKey>(key) : nullptr;
        return result;
    }

    int32_t RegQueryValueEx(HKey key, const char* name, uint32_t* type, uint8_t* data,
                            uint32_t* size) override {
        DwordArg native_type(type);
        DwordArg native_size(size);
        // type, data and size may each be null, which allows asking for the size alone before
        // allocating a buffer.
        return RegQueryValueExA(Native(key), name, nullptr, native_type.get(), data, native_size.get());
    }

    // The registry itself is the only one who knows: every read goes to it.
    int32_t RegPeekValue(HKey, const char*, const char*, uint32_t*, uint8_t*, uint32_t*) override {
        return kErrorNotSupported;
    }

    int32_t RegSetValueEx(HKey key, const char* name, uint32_t type, const uint8_t* data,
                          uint32_t size) override {
        // The size goes through as given, so for string types the caller must count the
        // terminating null.
        return RegSetValueExA(Native(key), name, 0, type, data, size);
    }

    int32_t RegDeleteValue(HKey key, const char* name) override { return RegDeleteValueA(Native(key), name); }

    int32_t RegEnumKeyEx(HKey key, uint32_t index, char* name, uint32_t* name_length,
                         uint64_t* last_write) override {
        // In and out differ by the terminator: the caller passes the buffer's size including it
        // and gets back the length without it.
        DwordArg length(name_length);
        FILETIME time{};
        const LONG result = RegEnumKeyExA(Native(key), index, name, length.get(), nullptr, nullptr, nullptr,
                                          last_write ? &time : nullptr);
        // The caller's time is written only on success; otherwise it keeps its old value.
        if (result == ERROR_SUCCESS && last_write) *last_write = Ticks(time);
        return result;
    }

    int32_t RegEnumKey(HKey key, uint32_t index, char* name, uint32_t name_size) override {
        return RegEnumKeyA(Native(key), index, name, name_size);
    }

    int32_t RegEnumValue(HKey key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type,
                         uint8_t* data, uint32_t* data_size) override {
        DwordArg length(name_length);
        DwordArg native_type(type);
        DwordArg native_size(data_size);
        return RegEnumValueA(Native(key), index, name, length.get(), nullptr, native_type.get(), data,
                             native_size.get());
    }

    int32_t RegDeleteKey(HKey parent, const char* subkey) override {
        // The system refuses to delete a key that still has subkeys, so a tree must be removed
        // from the leaves up.
        return RegDeleteKeyA(Native(parent), subkey);
    }

    int32_t RegCloseKey(HKey key) override { return ::RegCloseKey(Native(key)); }

    int32_t RegNotifyChangeKeyValue(HKey key, bool watch_subtree, uint32_t filter, HObject event,
                                    bool asynchronous) override {
        // An asynchronous call returns at once and signals the event for one change, after which
        // it must be made again. A synchronous one blocks the thread until a change comes.
        return ::RegNotifyChangeKeyValue(Native(key), watch_subtree ? TRUE : FALSE, filter, Native(event),
                                         asynchronous ? TRUE : FALSE);
    }

    // The registry commits each call by itself: a write group is nothing to it.
    void BeginWriteGroup(HKey) override {}
    int32_t EndWriteGroup(HKey) override { return kErrorSuccess; }

    // ---- Kernel objects -------------------------------------------------
    // Opening the mutex another process created (ERROR_ALREADY_EXISTS) is
    // success: that is how every process comes to share it.
    int32_t CreateMutex(const char* name, HObject* out) override {
        // FALSE leaves the mutex unowned, so even its creator must wait for it before entering
        // what it guards.
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
        *out = reinterpret_cast<HObject>(mutex);
        return LastErrorUnless(mutex != nullptr);
    }

    int32_t ReleaseMutex(HObject mutex) override { return LastErrorUnless(::ReleaseMutex(Native(mutex))); }

    int32_t CreateEvent(HObject* out) override {
        // Auto-reset and initially not signalled: one SetEvent releases one waiter, and the event
        // then clears itself.
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        *out = reinterpret_cast<HObject>(event);
        return LastErrorUnless(event != nullptr);
    }

    int32_t SetEvent(HObject event) override { return LastErrorUnless(::SetEvent(Native(event))); }

    // CreateThread takes a stdcall entry with a DWORD result; the body is
    // reached through a small start record the new thread frees.
    int32_t CreateThread(ThreadBody body, void* arg, HObject* out) override {
        *out = nullptr;
        // On the heap, because the new thread may read the record after this function has
        // returned.
        auto* start = new (std::nothrow) ThreadStart{body, arg};
        if (!start) return kErrorNotEnoughMemory;
        HANDLE thread = ::CreateThread(nullptr, 0, ThreadEntry, start, 0, nullptr);
        if (!thread) {
            // The error is taken before the delete, which could change the thread's last error.
            // The thread never ran, so the record must be freed here.
            const int32_t error = LastErrorUnless(FALSE);
            delete start;
            return error;
        }
        *out = reinterpret_cast<HObject>(thread);
        return kErrorSuccess;
    }

    uint32_t WaitForSingleObject(HObject object, uint32_t timeout_ms) override {
        return ::WaitForSingleObject(Native(object), timeout_ms);
    }

    uint32_t WaitForMultipleObjects(uint32_t count, const HObject* objects, uint32_t timeout_ms) override {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        // Checked before the loop, which would otherwise write past the array. The last error is
        // set so that callers find a reason just as after a failed system wait.
        if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return kWaitFailed;
        }
        for (uint32_t i = 0; i < count; ++i) handles[i] = Native(objects[i]);
        // FALSE means any one object ends the wait, and the result tells which by its index in the
        // array.
        return ::WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
    }

    int32_t CloseHandle(HObject object) override { return LastErrorUnless(::CloseHandle(Native(object))); }

    void EnterLibraryLock() override { EnterWin32LibraryLock(); }
    void LeaveLibraryLock() override { LeaveWin32LibraryLock(); }

    // ---- File system ----------------------------------------------------
    uint32_t GetCurrentDirectory(uint32_t size, char* buffer) override {
        // Returns the length without the terminator when the path fits, the size needed including
        // it when it doesn't, and 0 on failure.
        return GetCurrentDirectoryA(size, buffer);
    }

    // Changes the directory of the whole process, so relative paths in other threads are affected
    // too.
    int32_t SetCurrentDirectory(const char* path) override { return LastErrorUnless(SetCurrentDirectoryA(path)); }

    int32_t FindFirstFile(const char* pattern, char name[kMaxPath], HFind* out) override {
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(pattern, &data);
        // This function reports failure with INVALID_HANDLE_VALUE, not null, so a null test would
        // miss it. The caller gets a null handle instead.
        if (find == INVALID_HANDLE_VALUE) {
            *out = nullptr;
            return LastErrorUnless(FALSE);
        }
        CopyName(name, data);
        *out = reinterpret_cast<HFind>(find);
        return kErrorSuccess;
    }

    int32_t FindNextFile(HFind find, char name[kMaxPath]) override {
        WIN32_FIND_DATAA data;
        // The end of the listing also arrives as an error, ERROR_NO_MORE_FILES, and name is then
        // left alone.
        if (!FindNextFileA(Native(find), &data)) return LastErrorUnless(FALSE);
        CopyName(name, data);
        return kErrorSuccess;
    }

    // A search handle needs this call; CloseHandle is not meant for it.
    int32_t FindClose(HFind find) override { return LastErrorUnless(::FindClose(Native(find))); }

    uint32_t GetFullPathName(const char* name, uint32_t size, char* buffer) override {
        return GetFullPathNameA(name, size, buffer, nullptr);
    }

    // The registry's codes say all it says.
    uint32_t DescribeStoreFailure(HKey, uint32_t, char*) override { return 0; }
};

}  // namespace

std::unique_ptr<Host> CreateWin32Host() { return std::make_unique<Win32Host>(); }

Host& PlatformHost() {
    // Built on the first call, and the language makes that safe when several threads arrive
    // together.
    static Win32Host platform_host;
    return platform_host;
}

}  // namespace zc
