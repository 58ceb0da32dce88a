// SPDX-License-Identifier: MIT
// What a response may be before the engine plays it: finite, and no louder
// at any frequency than a correction filter ever needs to be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dsp/response.h"

namespace zc::engine {

// The most a path of a response may raise any frequency. Room and speaker
// correction tools boost by +6 to +12 dB at most, and a boost of +24 dB
// clips at an input of -24 dBFS: a response beyond it is broken or hostile.
constexpr double kMaxGainDb = 24.0;

// The peak of a path's magnitude response (1 is 0 dB) and where it is,
// sampled by an FFT of at least twice the path's length: between two bins
// the response can rise at most about 1 dB above what is found.
struct Peak {
    double gain = 0;
    double hz = 0;
};
Peak PeakOf(const std::vector<float>& taps, uint32_t rate);

// False with the reason for a response with a coefficient that is not a
// finite number, or a path whose peak gain is over kMaxGainDb.
bool CheckResponse(const Response& response, std::string* why);

}  // namespace zc::engine
