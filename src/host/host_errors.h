// SPDX-License-Identifier: MIT
// The Windows error codes the hosts return, one row each:
// X(code, name, Windows name, sentence). The constants kError<name> come
// from it; the POSIX host maps errno and SQLite results onto its codes, the
// Win32 host checks them against <windows.h>, and zcctl describes a code
// with its name and sentence.
#pragma once

#include <cstdint>

#define ZC_HOST_ERROR_LIST(X)                                                                      \
    X(0, Success, ERROR_SUCCESS, "success")                                                        \
    X(2, FileNotFound, ERROR_FILE_NOT_FOUND, "no such key, value or file")                         \
    X(3, PathNotFound, ERROR_PATH_NOT_FOUND, "a key or directory on the path does not exist")      \
    X(4, TooManyFiles, ERROR_TOO_MANY_OPEN_FILES, "too many open files")                           \
    X(5, AccessDenied, ERROR_ACCESS_DENIED, "access denied")                                       \
    X(6, InvalidHandle, ERROR_INVALID_HANDLE, "the handle is not valid")                           \
    X(8, NotEnoughMemory, ERROR_NOT_ENOUGH_MEMORY, "not enough memory")                            \
    X(18, NoMoreFiles, ERROR_NO_MORE_FILES, "no more files")                                       \
    X(31, GenFailure, ERROR_GEN_FAILURE, "the system refused the request")                         \
    X(50, NotSupported, ERROR_NOT_SUPPORTED, "the store does not support this request")            \
    X(87, InvalidParameter, ERROR_INVALID_PARAMETER, "the name or path is not valid (an empty component?)") \
    X(112, DiskFull, ERROR_DISK_FULL, "the disk is full")                                          \
    X(170, Busy, ERROR_BUSY, "the store is busy")                                                  \
    X(206, FilenameTooLong, ERROR_FILENAME_EXCED_RANGE, "the path is too long")                    \
    X(234, MoreData, ERROR_MORE_DATA, "a name or value did not fit its buffer")                    \
    X(259, NoMoreItems, ERROR_NO_MORE_ITEMS, "no more items")                                      \
    X(267, Directory, ERROR_DIRECTORY, "not a directory")                                          \
    X(288, NotOwner, ERROR_NOT_OWNER, "the mutex is not held by this thread")                      \
    X(1009, BadDatabase, ERROR_BADDB, "the registry store cannot be opened or is damaged")         \
    X(1016, RegistryIoFailed, ERROR_REGISTRY_IO_FAILED, "the registry store could not be read or written") \
    X(1018, KeyDeleted, ERROR_KEY_DELETED, "the key was deleted")                                  \
    X(1921, CantResolveName, ERROR_CANT_RESOLVE_FILENAME, "the path cannot be resolved (a loop of links?)")

namespace zc {

#define ZC_HOST_ERROR_CONSTANT(code, name, windows_name, sentence) inline constexpr int32_t kError##name = code;
ZC_HOST_ERROR_LIST(ZC_HOST_ERROR_CONSTANT)
#undef ZC_HOST_ERROR_CONSTANT

// "ERROR_ACCESS_DENIED"; null for a code not in the list.
inline const char* HostErrorName(int32_t code) {
    switch (code) {
#define ZC_HOST_ERROR_NAME(code, name, windows_name, sentence) \
    case code:                                                 \
        return #windows_name;
        ZC_HOST_ERROR_LIST(ZC_HOST_ERROR_NAME)
#undef ZC_HOST_ERROR_NAME
    }
    return nullptr;
}

// "access denied"; null for a code not in the list.
inline const char* HostErrorSentence(int32_t code) {
    switch (code) {
#define ZC_HOST_ERROR_SENTENCE(code, name, windows_name, sentence) \
    case code:                                                     \
        return sentence;
        ZC_HOST_ERROR_LIST(ZC_HOST_ERROR_SENTENCE)
#undef ZC_HOST_ERROR_SENTENCE
    }
    return nullptr;
}

}  // namespace zc
