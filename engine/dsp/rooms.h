// SPDX-License-Identifier: MIT
// The built-in filters. Handle 0 passes the sound through; handles 1 to 21
// are three rooms (small, medium, large) at each of the seven built-in
// rates, room + 3 x rate index, synthesised when they are loaded. Every other
// handle names nothing.
#pragma once

#include <cstdint>

#include "dsp/response.h"

namespace zc::engine {

constexpr int32_t kPassThroughHandle = 0;
constexpr int kRoomCount = 3;
constexpr int kBuiltinRateCount = 7;
constexpr uint32_t kBuiltinRates[kBuiltinRateCount] = {48000, 44100, 32000, 22050, 16000, 11025, 8000};
constexpr int32_t kLastBuiltinHandle = kRoomCount * kBuiltinRateCount;

// The room model: a direct path, early reflections spread over a window, and
// a noise tail that rises after them and decays by 60 dB over rt60 through a
// one-pole low-pass. Left and right draw their own reflections and noise.
// Times in seconds; ratios are energies relative to the direct path.
struct RoomModel {
    const char* name;
    double rt60;
    double early_start, early_end;
    int reflections;
    double early_ratio;
    double tail_start, tail_rise;
    double tail_ratio;
    double damping_hz;
};

const RoomModel& RoomModelOf(int room);  // room 1 to 3

// Room and rate of a room handle (1 to 21); false for every other handle,
// pass-through included.
bool RoomOfHandle(int32_t handle, int* room, uint32_t* rate);

// The stereo response of a room at a rate: deterministic, each channel
// normalised to unit energy so that every room, like pass-through, leaves
// the level of a broadband signal as it was.
Response SynthesiseRoom(int room, uint32_t rate);

}  // namespace zc::engine
