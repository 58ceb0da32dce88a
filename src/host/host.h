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

#include "host/host_errors.h"

namespace zc {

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

// Paths and file names, with their terminator.
inline constexpr uint32_t kMaxPath = 260;

// ---- Registry limits ----------------------------------------------------------
// What the registry takes: key names of at most 255 characters per path
// component, paths at most 512 keys deep, value names of at most 16383
// characters. The POSIX store refuses the same.
inline constexpr uint32_t kMaxKeyNameLength = 255;
inline constexpr uint32_t kMaxKeyDepth = 512;
inline constexpr uint32_t kMaxValueNameLength = 16383;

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

// The host operations, one row each: X(result, name, parameters, arguments).
// Host declares them, ForwardingHost (host/forwarding_host.h) passes each to
// another host, and the tests' fault host numbers them.
#define ZC_HOST_OPERATIONS(X)                                                                            \
    /* ---- Registry ---- */                                                                             \
    /* Opens parent\subkey, creating it and every missing key above it. */                              \
    X(int32_t, RegCreateKeyEx, (HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out), \
      (parent, subkey, options, access, out))                                                           \
    /* Opens an existing key; fails when it does not exist. */                                          \
    X(int32_t, RegOpenKeyEx, (HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out), \
      (parent, subkey, options, access, out))                                                           \
    /* Opens an existing key with the widest access the caller is allowed. */                           \
    X(int32_t, RegOpenKey, (HKey parent, const char* subkey, HKey* out), (parent, subkey, out))         \
    /* type, data and size may each be null. With data null and size given, reports the size; with     \
       data given and *size too small, 234 and the size needed. */                                      \
    X(int32_t, RegQueryValueEx, (HKey key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size), \
      (key, name, type, data, size))                                                                    \
    /* As RegOpenKeyEx(root, subkey) then RegQueryValueEx on it, answered only when the host knows the \
       value to be exactly what a read under the registry mutex would find now, at no cost: no write   \
       of this process is open on root, and nothing was announced changed since the host learnt it.    \
       Otherwise kErrorNotSupported and nothing is touched; the caller then reads the usual way, under \
       the mutex. A host with no such knowledge always answers so. */                                  \
    X(int32_t, RegPeekValue,                                                                            \
      (HKey root, const char* subkey, const char* name, uint32_t* type, uint8_t* data, uint32_t* size), \
      (root, subkey, name, type, data, size))                                                           \
    X(int32_t, RegSetValueEx, (HKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size), \
      (key, name, type, data, size))                                                                    \
    X(int32_t, RegDeleteValue, (HKey key, const char* name), (key, name))                               \
    /* *name_length: buffer size in, characters written (without the terminator) out. 234 when the     \
       name does not fit, 259 past the end. last_write may be null (100 ns units since 1601, as        \
       FILETIME). */                                                                                    \
    X(int32_t, RegEnumKeyEx, (HKey key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write), \
      (key, index, name, name_length, last_write))                                                      \
    X(int32_t, RegEnumKey, (HKey key, uint32_t index, char* name, uint32_t name_size),                  \
      (key, index, name, name_size))                                                                    \
    /* Values in the order they were created. name_length as RegEnumKeyEx; type, data and data_size    \
       as RegQueryValueEx. */                                                                           \
    X(int32_t, RegEnumValue,                                                                            \
      (HKey key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type, uint8_t* data,      \
       uint32_t* data_size),                                                                            \
      (key, index, name, name_length, type, data, data_size))                                           \
    /* Deletes a key that has no subkeys. */                                                            \
    X(int32_t, RegDeleteKey, (HKey parent, const char* subkey), (parent, subkey))                       \
    X(int32_t, RegCloseKey, (HKey key), (key))                                                          \
    /* Asynchronous one-shot notification: signals event once, at the next change of the kind filter   \
       names in the key (or below, with subtree). */                                                    \
    X(int32_t, RegNotifyChangeKeyValue, (HKey key, bool watch_subtree, uint32_t filter, HObject event, bool asynchronous), \
      (key, watch_subtree, filter, event, asynchronous))                                                \
    /* ---- Write groups ---- */                                                                        \
    /* A hint: the calling thread is about to make a run of registry writes under root                 \
       (RootLocalMachine() or RootCurrentUser()) that may be committed together, one commit instead    \
       of one per call. Groups nest (the outermost End ends the group); every Begin is matched by an   \
       End on the same thread. While a group is open:                                                  \
       - every single call still happens whole or not at all; a call that fails inside the group      \
         leaves the group's earlier calls in place;                                                    \
       - the calling thread reads its own writes at once; readers in other processes see the group's  \
         writes only once it ends;                                                                     \
       - change notifications for the group's changes are signalled when it ends;                      \
       - a crash of the process before the end loses the whole group (no client was told of any of it  \
         yet).                                                                                         \
       The outermost End answers whether the group's writes were kept: 0, or the store's error when    \
       committing them failed and they are lost (an inner End answers 0).                              \
       A host whose registry commits each call by itself does nothing with the hint. */                \
    X(void, BeginWriteGroup, (HKey root), (root))                                                       \
    X(int32_t, EndWriteGroup, (HKey root), (root))                                                      \
    /* ---- Kernel objects ---- */                                                                      \
    /* Creates the named mutex, not owned, or opens the existing one. */                                \
    X(int32_t, CreateMutex, (const char* name, HObject* out), (name, out))                              \
    X(int32_t, ReleaseMutex, (HObject mutex), (mutex))                                                  \
    /* Unnamed, auto-reset, not signalled. */                                                           \
    X(int32_t, CreateEvent, (HObject* out), (out))                                                      \
    X(int32_t, SetEvent, (HObject event), (event))                                                      \
    X(int32_t, CreateThread, (ThreadBody body, void* arg, HObject* out), (body, arg, out))              \
    /* Mutex, event or thread. Returns a wait result (kWaitObject0, ...). */                            \
    X(uint32_t, WaitForSingleObject, (HObject object, uint32_t timeout_ms), (object, timeout_ms))       \
    /* Wait for any: kWaitObject0 + index of the first signalled object in the order given,            \
       kWaitTimeout, or kWaitFailed. */                                                                 \
    X(uint32_t, WaitForMultipleObjects, (uint32_t count, const HObject* objects, uint32_t timeout_ms),  \
      (count, objects, timeout_ms))                                                                     \
    X(int32_t, CloseHandle, (HObject object), (object))                                                 \
    /* The process's library lock (a critical section on Windows). */                                   \
    X(void, EnterLibraryLock, (), ())                                                                   \
    X(void, LeaveLibraryLock, (), ())                                                                   \
    /* ---- File system ---- */                                                                         \
    /* Length written without the terminator; 0 on failure; the size needed (with the terminator)      \
       when the buffer is too small. */                                                                 \
    X(uint32_t, GetCurrentDirectory, (uint32_t size, char* buffer), (size, buffer))                     \
    X(int32_t, SetCurrentDirectory, (const char* path), (path))                                         \
    /* Bare name of each match of pattern in the current directory, files and directories alike;      \
       kErrorFileNotFound or kErrorNoMoreFiles when there is none (left). */                            \
    X(int32_t, FindFirstFile, (const char* pattern, char name[kMaxPath], HFind* out), (pattern, name, out)) \
    X(int32_t, FindNextFile, (HFind find, char name[kMaxPath]), (find, name))                           \
    X(int32_t, FindClose, (HFind find), (find))                                                         \
    /* As GetCurrentDirectory: length, 0, or the size needed. */                                        \
    X(uint32_t, GetFullPathName, (const char* name, uint32_t size, char* buffer), (name, size, buffer)) \
    /* ---- Store failures ---- */                                                                      \
    /* Why the store of root last failed, as a sentence naming the file: refused for being open to     \
       other users (with the user's root, the lock directory too: "... is a symbolic link; ..."), or  \
       what the system said of its last failed read or write ("the store .../user.db could not be     \
       written: No space left on device"). As GetCurrentDirectory: length, or the size needed; 0 when \
       neither happened (always, on a host whose registry says nothing more than its codes). */       \
    X(uint32_t, DescribeStoreFailure, (HKey root, uint32_t size, char* buffer), (root, size, buffer))

class Host {
public:
    virtual ~Host() = default;

#define ZC_HOST_DECLARE(result, name, parameters, arguments) virtual result name parameters = 0;
    ZC_HOST_OPERATIONS(ZC_HOST_DECLARE)
#undef ZC_HOST_DECLARE
};

// The process's host. The platform's own unless a test put another in place.
Host& host();

// Puts a host in place and returns the previous one (tests wrap the
// platform host to inject faults). Not thread-safe against running calls.
Host* ReplaceHost(Host* replacement);

// The platform's own host for this process.
Host& PlatformHost();

}  // namespace zc
