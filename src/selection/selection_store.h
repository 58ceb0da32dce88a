// SPDX-License-Identifier: MIT
// The per-user selection key: layout, defaults, readers.
#pragma once

#include <cstdint>

#include "core/names.h"
#include "core/registry.h"

namespace zc {

// All of these run only while the caller holds the registry mutex. The
// readers are the internal forms of the FilterGet exports.
int32_t OpenSelectionKey(RegKey& out);
int32_t EnsureSelectionDefaults();
int32_t ReadFilterClass(int32_t* out);
int32_t ReadSampleRate(int32_t* out);
int32_t ReadRoomID(int32_t* out);
int32_t ReadEffectID(int32_t* out);
int32_t ReadSpeakerModel(char out[kStringFieldSize]);

// A reader's answer when the host knows it without the registry mutex
// (Host::RegPeekValue): true with the answer given, else false, and the
// reader is to run under the mutex, which also makes what is absent. Any
// thread, holding nothing. reader is one of the five above.
bool PeekReader(int32_t (*reader)(int32_t*), int32_t* out);
bool PeekReader(int32_t (*reader)(char*), char* out);

// The same readers on a selection key the caller has open (a setter
// re-resolves through the key it wrote): the same answers, one open less.
int32_t ReadNumberAttributeIn(HKey key, const char* name, int32_t* out);
int32_t ReadSpeakerModelIn(HKey key, char out[kStringFieldSize]);

}  // namespace zc
