// SPDX-License-Identifier: MIT
/*
 * ZuroControl: filter control for audio processing engines.
 *
 * Every function returns a status code (ZCStatus values below) and hands
 * values out through caller-supplied pointers, which are not checked.
 * Call ZCInitialise before anything else and ZCUninitialise when done;
 * every export except GetZuroControlVersion answers StatusNotInitialised
 * while the library is not started.
 */
#ifndef ZUROCONTROL_H
#define ZUROCONTROL_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention of every export and of every callback type. On 32-bit
 * Windows it is cdecl, the C default, spelled out so that a consumer compiled
 * with another default (/Gz, -mrtd) still agrees with the DLL. */
#if defined(_WIN32) && !defined(_WIN64)
#define ZC_CALL __cdecl
#else
#define ZC_CALL
#endif

/* Symbol visibility. The Windows DLL names its exports through a .def file,
 * so nothing is decorated there; on ELF only these symbols are visible. */
#if defined(_WIN32)
#define ZC_API
#elif defined(ZC_BUILDING_LIBRARY) && defined(__GNUC__)
#define ZC_API __attribute__((visibility("default")))
#else
#define ZC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* X(code, name, sentence): one row per status code. */
#define ZC_STATUS_LIST(X)                                                                          \
    X(0, StatusOk, "success")                                                                      \
    X(1, StatusDirectoryError,                                                                     \
      "start-up could not read or restore the process's current directory")                       \
    X(2, StatusOutOfMemory, "a buffer for a package member's text or data could not be allocated") \
    X(10, StatusNotInitialised, "the library is not started")                                      \
    X(11, StatusAlreadyInitialised, "the library is already started")                              \
    X(20, StatusRegistryError,                                                                     \
      "a registry key or value could not be opened, created, read or written, "                    \
      "or the selected filter class is neither 1 nor 2")                                           \
    X(30, StatusPackageOpenFailed, "the filter package could not be opened as a zip archive")      \
    X(31, StatusDescriptionError,                                                                  \
      "a filter description is malformed, or one of its values could not be written")             \
    X(32, StatusPackageReadError,                                                                  \
      "a package member is missing or could not be read whole, or the package path is too long")  \
    X(33, StatusPackageVersionMismatch, "the package has no version member, or it is not \"1.0\"") \
    X(40, StatusNoMatchingFilter, "no installed filter matches the selection")                     \
    X(41, StatusSelectionUnchanged, "the value was stored and the selected filter did not change") \
    X(60, StatusLoadFailed, "no load callback is registered, or it refused the filter")            \
    X(101, StatusKeyCreateFailed, "a registry key could not be created")                           \
    X(102, StatusKeyOpenFailed, "a registry key could not be opened")                              \
    X(105, StatusNotifyFailed, "change notification could not be armed")                           \
    X(110, StatusThreadFailed, "the watcher thread could not be created or waited for")            \
    X(120, StatusHandleCreateFailed, "the registry mutex or an event could not be created")

typedef enum ZCStatus {
#define ZC_STATUS_ENUM(code, name, sentence) name = code,
    ZC_STATUS_LIST(ZC_STATUS_ENUM)
#undef ZC_STATUS_ENUM
} ZCStatus;

/* Filter classes. */
#define ZC_FILTER_CLASS_BUILTIN 1
#define ZC_FILTER_CLASS_INSTALLED 2

/* The built-in filters (class ZC_FILTER_CLASS_BUILTIN), as data: room 0
 * is the pass-through filter, handle ZC_PASS_THROUGH_HANDLE at every rate;
 * rooms 1 to ZC_BUILTIN_ROOM_COUNT at the built-in rate of index i are the
 * handles ZC_BUILTIN_HANDLE(room, i), 1 to 21. The selected sample rate is
 * taken to the nearest built-in rate (the higher one at a tie).
 * ZC_BUILTIN_RATE_LIST(X) expands X(index, rate) for each, descending. */
#define ZC_BUILTIN_RATE_LIST(X) \
    X(0, 48000) X(1, 44100) X(2, 32000) X(3, 22050) X(4, 16000) X(5, 11025) X(6, 8000)
#define ZC_BUILTIN_RATE_COUNT 7
#define ZC_BUILTIN_ROOM_COUNT 3
#define ZC_PASS_THROUGH_HANDLE 0
#define ZC_BUILTIN_HANDLE(room, rate_index) ((room) + ZC_BUILTIN_ROOM_COUNT * (rate_index))

/* Filter sources passed as the first argument of the load callback. */
#define ZC_SOURCE_BUILTIN 0
#define ZC_SOURCE_INSTALLED 2

/* Size of the buffer FilterGetSpkModel writes (63 characters and a zero). */
#define ZC_SPEAKER_MODEL_SIZE 64

/* Load callback of the engine. A built-in filter arrives as
 * (ZC_SOURCE_BUILTIN, NULL, handle, 1), an installed one as
 * (ZC_SOURCE_INSTALLED, data, 0, 1); the data is valid only during the call
 * and its length is not passed. Return 0 to accept the filter. */
typedef int32_t(ZC_CALL *ZCLoadFilterCallback)(int32_t source, const unsigned char *data,
                                                int32_t handle, int32_t flags);

/* The same with the length of the data: a built-in filter arrives as
 * (ZC_SOURCE_BUILTIN, NULL, 0, handle, 1), an installed one as
 * (ZC_SOURCE_INSTALLED, data, length, 0, 1), where length is the exact
 * number of bytes of the package member, and data points at exactly that
 * many. An engine reads no byte past data + length, whatever the bytes
 * themselves claim. */
typedef int32_t(ZC_CALL *ZCLoadFilterExCallback)(int32_t source, const unsigned char *data, size_t length,
                                                  int32_t handle, int32_t flags);

/* Change callback of a client: called on the library's watcher thread with
 * the user value registered beside it, after every change of the selection. */
typedef void(ZC_CALL *ZCChangeCallback)(uint32_t user_value);

/* Lifecycle. */
ZC_API int32_t ZC_CALL ZCInitialise(void);
ZC_API int32_t ZC_CALL ZCUninitialise(void);
ZC_API int32_t ZC_CALL GetZuroControlVersion(int32_t *major, int32_t *minor);
ZC_API int32_t ZC_CALL RegisterChangeCallback(ZCChangeCallback callback, uint32_t user_value);

/* Selection. */
ZC_API int32_t ZC_CALL FilterGetClass(int32_t *filter_class);
ZC_API int32_t ZC_CALL FilterGetSampleRate(int32_t *sample_rate);
ZC_API int32_t ZC_CALL FilterGetSpkModel(char *speaker_model /* ZC_SPEAKER_MODEL_SIZE bytes */);
ZC_API int32_t ZC_CALL FilterGetRoomID(int32_t *room_id);
ZC_API int32_t ZC_CALL FilterGetEffectID(int32_t *effect_id);
ZC_API int32_t ZC_CALL FilterSetClass(int32_t filter_class);
ZC_API int32_t ZC_CALL FilterSetSampleRate(int32_t sample_rate);
ZC_API int32_t ZC_CALL FilterSetSpkModel(const char *speaker_model);
ZC_API int32_t ZC_CALL FilterSetRoomID(int32_t room_id);
ZC_API int32_t ZC_CALL FilterSetEffectID(int32_t effect_id);
ZC_API int32_t ZC_CALL FilterIsValid(int32_t *valid);

/* Catalogue. source_directory is accepted and not used. */
ZC_API int32_t ZC_CALL InstallFilters(const char *package_path, const char *source_directory,
                                      int32_t overwrite);
ZC_API int32_t ZC_CALL UninstallFilters(void);
ZC_API int32_t ZC_CALL UninstallFiltersByClass(int32_t filter_class);

/* Engine. */
/* One load callback is registered at a time, in either form: registering
 * one replaces the other, null removes whichever is there, and
 * ZCUninitialise clears it. THRegisterLoadFilterEx exists since 1.1. */
ZC_API int32_t ZC_CALL THRegisterLoadFilter(ZCLoadFilterCallback callback);
ZC_API int32_t ZC_CALL THRegisterLoadFilterEx(ZCLoadFilterExCallback callback);
ZC_API int32_t ZC_CALL THRequestCurrentFilter(void);

#ifdef __cplusplus
}
#endif

#endif /* ZUROCONTROL_H */
