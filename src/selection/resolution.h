// SPDX-License-Identifier: MIT
// Which filter the selection designates, and the record of it.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "selection/selection_store.h"

namespace zc {

// Nearest built-in rate: index into 48000, 44100, 32000, 22050, 16000,
// 11025, 8000; halfway goes to the higher rate, anything below 8000 to 6.
int32_t RateIndex(int32_t sample_rate);
// RoomID + 3 * rate index, wrapping; 0 for room 0.
int32_t BuiltInHandle(int32_t room_id, int32_t sample_rate);

// All of these run only while the caller holds the registry mutex.
// selection_key: the selection key, open.
int32_t ResolveSelection(HKey selection_key, int32_t* handle, char key[kStringFieldSize]);
int32_t UpdateResolvedFilter(HKey selection_key);
// The internal form of FilterIsValid.
int32_t ValidateSelection(int32_t* valid);

// The internal forms of the FilterSet exports: each stores its attribute and
// re-resolves the selection.
int32_t ChangeFilterClass(int32_t value);
int32_t ChangeSampleRate(int32_t value);
int32_t ChangeSpeakerModel(const char* value);
int32_t ChangeRoomID(int32_t value);
int32_t ChangeEffectID(int32_t value);

}  // namespace zc
