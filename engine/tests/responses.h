// SPDX-License-Identifier: MIT
// Responses and signals the tests play, and the comparisons they make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dsp/response.h"

namespace zc::engine::test {

// A decaying, deterministic pseudo-random response per channel: distinct
// for every (seed, channel), amplitudes below 0.5, quieter the longer it is,
// its peak gain below +20 dB.
Response MakeResponse(uint32_t rate, int channels, size_t frames, uint64_t seed);

// A response whose taps are all `level / frames`: a constant input of 1
// settles at `level` after `frames` frames.
Response FlatResponse(uint32_t rate, int channels, size_t frames, float level);

// Largest |a[i] - b[i]| over the longer of the two, the shorter padded with
// zeros.
double MaxError(const std::vector<float>& a, const std::vector<float>& b);

// What a true-stereo, stereo or mono response sends from input side `from`
// to output side `to`; zeros when nothing does.
std::vector<float> Path(const Response& response, int from, int to);

}  // namespace zc::engine::test
