// SPDX-License-Identifier: MIT
// Filter data is a RIFF WAVE file, delivered with the exact length of the
// package member that holds it. The file's own length (8 + the 32-bit size at
// offset 4) is believed only as far as those bytes reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/response.h"

namespace zc::engine {

constexpr size_t kMaxWaveBytes = size_t{64} << 20;

// The length the file in [data, data + size) claims, from its first 8 bytes
// (and no more: the first 4 decide whether the next 4 are a RIFF size). False
// with the reason for anything shorter than a RIFF header, not RIFF, or
// claiming more than kMaxWaveBytes or more than the `size` bytes there are.
bool ClaimedWaveLength(const unsigned char* data, size_t size, size_t* length, std::string* why);

// Decodes the RIFF WAVE file at the start of [data, data + size): PCM 16, 24
// or 32 bits or 32-bit float, 1, 2 or 4 channels, at least one frame, no
// sample that is not finite. No byte outside [data, data + size) is read, nor
// any past the file's own length. The chunks are checked by hand before
// libsndfile sees the bytes, so that it only ever decodes the few layouts
// accepted here.
bool DecodeWave(const unsigned char* data, size_t size, Response* out, std::string* why);

enum class SampleFormat { kPcm16, kPcm24, kPcm32, kFloat32 };

// A response as a WAVE file, written by libsndfile (WAVE_FORMAT_EXTENSIBLE
// when asked). For tests, tools and fuzz seeds; the engine only reads.
std::vector<unsigned char> EncodeWave(const Response& response, SampleFormat format, bool extensible = false);

}  // namespace zc::engine
