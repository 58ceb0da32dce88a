// SPDX-License-Identifier: MIT
// The host services the library runs on: registry, kernel objects, file
// system. Everything above this header is platform-free; one implementation
// per platform lives in src/platform/<name> and is chosen by the build.
//
// Results are Windows error codes (0 success). Names are single-byte,
// zero-terminated strings. Handles are opaque; an open or create call that
// fails leaves its out handle null.
#pragma once

#include <cstdint>

namespace zc {

// ---- Windows error codes the callers distinguish ------------------------
inline constexpr int32_t kErrorSuccess = 0;
inline constexpr int32_t kErrorFileNotFound = 2;
inline constexpr int32_t kErrorPathNotFound = 3;
inline constexpr int32_t kErrorAccessDenied = 5;
inline constexpr int32_t kErrorInvalidHandle = 6;
inline constexpr int32_t kErrorNoMoreFiles = 18;
inline constexpr int32_t kErrorNotEnoughMemory = 8;
inline constexpr int32_t kErrorInvalidParameter = 87;
inline constexpr int32_t kErrorMoreData = 234;
inline constexpr int32_t kErrorNoMoreItems = 259;
inline constexpr int32_t kErrorBadDatabase = 1009;     // ERROR_BADDB: store unusable
inline constexpr int32_t kErrorKeyDeleted = 1018;
inline constexpr int32_t kErrorNotSupported = 50;

// ---- Registry constants ---------------------------------------------------
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;
inline constexpr uint32_t kKeyCreateLink = 0x0020;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;

inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;

inline constexpr uint32_t kNotifyChangeName = 0x1;
inline constexpr uint32_t kNotifyChangeLastSet = 0x4;

// ---- Kernel object constants ----------------------------------------------
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned = 0x80;
inline constexpr uint32_t kWaitTimeout = 0x102;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

inline constexpr uint32_t kMaxPath = 260;

// ---- Handles ------------------------------------------------------------
struct HostKeyTag;
struct HostObjectTag;
struct HostFindTag;
using HKey = HostKeyTag*;        // registry key
using HObject = HostObjectTag*;  // mutex, event or thread
using HFind = HostFindTag*;      // directory search

// The two roots, as the Windows predefined keys.
inline HKey RootCurrentUser() { return reinterpret_cast<HKey>(static_cast<uintptr_t>(0x80000001u)); }
inline HKey RootLocalMachine() { return reinterpret_cast<HKey>(static_cast<uintptr_t>(0x80000002u)); }

// Thread body run by CreateThread.
using ThreadBody = uint32_t (*)(void* arg);

class Host {
public:
    virtual ~Host() = default;

    // ---- Registry -------------------------------------------------------
    // Opens parent\subkey, creating it and every missing key above it.
    virtual int32_t RegCreateKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access,
                                   HKey* out) = 0;
    // Opens an existing key; fails when it does not exist.
    virtual int32_t RegOpenKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access,
                                 HKey* out) = 0;
    // Opens an existing key with the widest access the caller is allowed.
    virtual int32_t RegOpenKey(HKey parent, const char* subkey, HKey* out) = 0;
    // type, data and size may each be null. With data null and size given,
    // reports the size; with data given and *size too small, 234 and the
    // size needed.
    virtual int32_t RegQueryValueEx(HKey key, const char* name, uint32_t* type, uint8_t* data,
                                    uint32_t* size) = 0;
    virtual int32_t RegSetValueEx(HKey key, const char* name, uint32_t type, const uint8_t* data,
                                  uint32_t size) = 0;
    virtual int32_t RegDeleteValue(HKey key, const char* name) = 0;
    // *name_length: buffer size in, characters written (without the
    // terminator) out. 234 when the name does not fit, 259 past the end.
    // last_write may be null (100 ns units since 1601, as FILETIME).
    virtual int32_t RegEnumKeyEx(HKey key, uint32_t index, char* name, uint32_t* name_length,
                                 uint64_t* last_write) = 0;
    virtual int32_t RegEnumKey(HKey key, uint32_t index, char* name, uint32_t name_size) = 0;
    // Values in the order they were created. name_length as RegEnumKeyEx;
    // type, data and data_size as RegQueryValueEx.
    virtual int32_t RegEnumValue(HKey key, uint32_t index, char* name, uint32_t* name_length,
                                 uint32_t* type, uint8_t* data, uint32_t* data_size) = 0;
    // Deletes a key that has no subkeys.
    virtual int32_t RegDeleteKey(HKey parent, const char* subkey) = 0;
    virtual int32_t RegCloseKey(HKey key) = 0;
    // Asynchronous one-shot notification: signals event once, at the next
    // change of the kind filter names in the key (or below, with subtree).
    virtual int32_t RegNotifyChangeKeyValue(HKey key, bool watch_subtree, uint32_t filter, HObject event,
                                            bool asynchronous) = 0;

    // ---- Write groups ---------------------------------------------------
    // A hint: the calling thread is about to make a run of registry writes
    // under root (RootLocalMachine() or RootCurrentUser()) that may be
    // committed together, one commit instead of one per call. Groups nest
    // (the outermost End ends the group); every Begin is matched by an End
    // on the same thread. While a group is open:
    // - every single call still happens whole or not at all; a call that
    //   fails inside the group leaves the group's earlier calls in place;
    // - the calling thread reads its own writes at once; readers in other
    //   processes see the group's writes only once it ends;
    // - change notifications for the group's changes are signalled when it
    //   ends;
    // - a crash of the process before the end loses the whole group (no
    //   client was told of any of it yet).
    // A host whose registry commits each call by itself ignores the hint:
    // the defaults do nothing.
    virtual void BeginWriteGroup(HKey /*root*/) {}
    virtual void EndWriteGroup(HKey /*root*/) {}

    // ---- Kernel objects -----------------------------------------------
    // Creates the named mutex, not owned, or opens the existing one.
    virtual int32_t CreateMutex(const char* name, HObject* out) = 0;
    virtual int32_t ReleaseMutex(HObject mutex) = 0;
    // Unnamed, auto-reset, not signalled.
    virtual int32_t CreateEvent(HObject* out) = 0;
    virtual int32_t SetEvent(HObject event) = 0;
    virtual int32_t CreateThread(ThreadBody body, void* arg, HObject* out) = 0;
    // Mutex, event or thread. Returns a wait result (kWaitObject0, ...).
    virtual uint32_t WaitForSingleObject(HObject object, uint32_t timeout_ms) = 0;
    // Wait for any: kWaitObject0 + index of the first signalled object in
    // the order given, kWaitTimeout, or kWaitFailed.
    virtual uint32_t WaitForMultipleObjects(uint32_t count, const HObject* objects, uint32_t timeout_ms) = 0;
    virtual int32_t CloseHandle(HObject object) = 0;
    // The process's library lock (a critical section on Windows).
    virtual void EnterLibraryLock() = 0;
    virtual void LeaveLibraryLock() = 0;

    // ---- File system ----------------------------------------------------
    // Length written without the terminator; 0 on failure; the size needed
    // (with the terminator) when the buffer is too small.
    virtual uint32_t GetCurrentDirectory(uint32_t size, char* buffer) = 0;
    virtual int32_t SetCurrentDirectory(const char* path) = 0;
    // Bare name of each match of pattern in the current directory, files
    // and directories alike; kErrorFileNotFound or kErrorNoMoreFiles when
    // there is none (left).
    virtual int32_t FindFirstFile(const char* pattern, char name[kMaxPath], HFind* out) = 0;
    virtual int32_t FindNextFile(HFind find, char name[kMaxPath]) = 0;
    virtual int32_t FindClose(HFind find) = 0;
    // As GetCurrentDirectory: length, 0, or the size needed.
    virtual uint32_t GetFullPathName(const char* name, uint32_t size, char* buffer) = 0;
};

// The process's host. The platform's own unless a test put another in place.
Host& host();

// Puts a host in place and returns the previous one (tests wrap the
// platform host to inject faults). Not thread-safe against running calls.
Host* ReplaceHost(Host* replacement);

// The platform's own host for this process.
Host& PlatformHost();

}  // namespace zc
