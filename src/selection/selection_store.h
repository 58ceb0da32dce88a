// SPDX-License-Identifier: MIT
// The per-user selection key: layout, defaults, readers.
#pragma once

#include <cstdint>

#include "core/registry.h"

namespace zc {

inline constexpr char kSelectionKeyPath[] = "Software\\Zuro\\ZuroControl\\1.0\\TavinHph\\Selected";

// Selection REG_SZ values are stored as exactly this many bytes.
inline constexpr uint32_t kStringFieldSize = 64;

// Value names.
inline constexpr char kFilterClassValue[] = "FilterClass";
inline constexpr char kSampleRateValue[] = "SampleRate";
inline constexpr char kSpeakerModelValue[] = "SpeakerModel";
inline constexpr char kRoomIdValue[] = "RoomID";
inline constexpr char kEffectIdValue[] = "EffectID";
inline constexpr char kFilterHandleValue[] = "FilterHandle";
inline constexpr char kFilterKeyValue[] = "FilterKey";

// All of these run only while the caller holds the registry mutex. The
// readers are the internal forms of the FilterGet exports.
int32_t OpenSelectionKey(RegKey& out);
int32_t EnsureSelectionDefaults();
int32_t ReadFilterClass(int32_t* out);
int32_t ReadSampleRate(int32_t* out);
int32_t ReadRoomID(int32_t* out);
int32_t ReadEffectID(int32_t* out);
int32_t ReadSpeakerModel(char out[kStringFieldSize]);

}  // namespace zc
