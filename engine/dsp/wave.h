// SPDX-License-Identifier: MIT
// Filter data is a RIFF WAVE file. The load callback passes no length, so
// the file's own (8 + the 32-bit size at offset 4) is the only one there is:
// ClaimedWaveLength reads it, DecodeWave decodes exactly that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/response.h"

namespace zc::engine {

constexpr size_t kMaxWaveBytes = size_t{64} << 20;

// The length a delivered file claims, from its first 8 bytes (and no more:
// the first 4 decide whether the next 4 are a RIFF size). False with the
// reason for anything that is not RIFF or claims more than kMaxWaveBytes.
bool ClaimedWaveLength(const unsigned char* data, size_t* length, std::string* why);

// Decodes the RIFF WAVE file at the start of [data, data + size): PCM 16, 24
// or 32 bits or 32-bit float, 1, 2 or 4 channels, at least one frame, no
// sample that is not finite. Bytes past the file's own length are not read.
// The chunks are checked by hand before libsndfile sees the bytes, so that it
// only ever decodes the few layouts accepted here.
bool DecodeWave(const unsigned char* data, size_t size, Response* out, std::string* why);

enum class SampleFormat { kPcm16, kPcm24, kPcm32, kFloat32 };

// A response as a WAVE file, written by libsndfile (WAVE_FORMAT_EXTENSIBLE
// when asked). For tests, tools and fuzz seeds; the engine only reads.
std::vector<unsigned char> EncodeWave(const Response& response, SampleFormat format, bool extensible = false);

}  // namespace zc::engine
