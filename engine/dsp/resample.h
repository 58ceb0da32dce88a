// SPDX-License-Identifier: MIT
// A response delivered at a rate other than the host's is converted before
// it is played, on the loading thread.
#pragma once

#include <cstdint>
#include <string>

#include "dsp/response.h"

namespace zc::engine {

// The response at `rate`, by libsamplerate's best sinc converter, scaled by
// the ratio of the rates so that the filter's gain at every frequency both
// rates carry stays what it was. False with the reason when the ratio is out
// of the converter's range or the result would be longer than the engine
// plays.
bool Resample(const Response& in, uint32_t rate, Response* out, std::string* why);

}  // namespace zc::engine
