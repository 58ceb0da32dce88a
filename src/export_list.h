// SPDX-License-Identifier: MIT
// The exports of the library, one row each, in the order of the public
// header: the C boundary (exports.cpp) defines them from these rows, the
// build writes the ELF version script and the Windows .def file from them,
// and the export tests compare the binaries with them.
//
// Row: name, guard, parameters, arguments, internal function. The guard is
// what the boundary does before it calls the internal function:
//   Unchecked      nothing: the lifecycle and the version
//   Started        StatusNotInitialised while the library is not started
//   Locked         as Started, then the registry mutex for the whole call
//   Peeked         as Started, then the reader's answer if the host knows it
//                  without the mutex (PeekReader), else as Locked
//   ClearedLocked  the flag the first argument points to set to 0, then as
//                  Locked (FilterIsValid answers 0 also when not started)
// An internal function that returns nothing has done its work: StatusOk.
#pragma once

#define ZC_EXPORT_LIST(X)                                                                               \
    X(ZCInitialise, Unchecked, (void), (), StartLibrary)                                               \
    X(ZCUninitialise, Unchecked, (void), (), StopLibrary)                                              \
    X(GetZuroControlVersion, Unchecked, (int32_t * major, int32_t * minor), (major, minor),            \
      ReadInterfaceVersion)                                                                            \
    X(RegisterChangeCallback, Started, (ZCChangeCallback callback, uint32_t user_value),              \
      (callback, user_value), RegisterChange)                                                          \
    X(FilterGetClass, Peeked, (int32_t * filter_class), (filter_class), ReadFilterClass)               \
    X(FilterGetSampleRate, Peeked, (int32_t * sample_rate), (sample_rate), ReadSampleRate)             \
    X(FilterGetSpkModel, Peeked, (char* speaker_model), (speaker_model), ReadSpeakerModel)             \
    X(FilterGetRoomID, Peeked, (int32_t * room_id), (room_id), ReadRoomID)                             \
    X(FilterGetEffectID, Peeked, (int32_t * effect_id), (effect_id), ReadEffectID)                     \
    X(FilterSetClass, Locked, (int32_t filter_class), (filter_class), ChangeFilterClass)               \
    X(FilterSetSampleRate, Locked, (int32_t sample_rate), (sample_rate), ChangeSampleRate)             \
    X(FilterSetSpkModel, Locked, (const char* speaker_model), (speaker_model), ChangeSpeakerModel)     \
    X(FilterSetRoomID, Locked, (int32_t room_id), (room_id), ChangeRoomID)                             \
    X(FilterSetEffectID, Locked, (int32_t effect_id), (effect_id), ChangeEffectID)                     \
    X(FilterIsValid, ClearedLocked, (int32_t * valid), (valid), ValidateSelection)                     \
    X(InstallFilters, Locked, (const char* package_path, const char* source_directory, int32_t overwrite), \
      (package_path, source_directory, overwrite), InstallPackageFile)                                 \
    X(UninstallFilters, Locked, (void), (), RemoveAllEntries)                                          \
    X(UninstallFiltersByClass, Locked, (int32_t filter_class), (filter_class), RemoveEntriesOfClass)   \
    X(THRegisterLoadFilter, Started, (ZCLoadFilterCallback callback), (callback), RegisterLoad)        \
    X(THRegisterLoadFilterEx, Started, (ZCLoadFilterExCallback callback), (callback), RegisterLoadEx) \
    X(THRequestCurrentFilter, Started, (void), (), RequestCurrentFilter)
