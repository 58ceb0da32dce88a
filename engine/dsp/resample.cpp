// SPDX-License-Identifier: MIT
#include "dsp/resample.h"

#include <samplerate.h>

#include <cmath>

namespace zc::engine {

// Converts an impulse response to another rate in a single libsamplerate pass over all its
// channels. The planar channels are interleaved for the converter, then split again while the gain
// correction is applied. A failure fills *why and leaves *out untouched, because the result is
// built aside and moved in only at the end.
bool Resample(const Response& in, uint32_t rate, Response* out, std::string* why) {
    const double ratio = static_cast<double>(rate) / in.rate;
    if (in.rate == 0 || rate == 0 || !src_is_valid_ratio(ratio)) {
        *why = "cannot convert " + std::to_string(in.rate) + " Hz to " + std::to_string(rate) + " Hz";
        return false;
    }
    const size_t channels = in.channels.size();
    // Room for the rounded-up length plus one spare frame: 1000 frames from 48000 to 44100 Hz give
    // 918.75, so 919 + 1 = 920. The spare frame is also why the limit below is kMaxResponseFrames
    // + 1.
    const size_t capacity = static_cast<size_t>(std::ceil(in.frames() * ratio)) + 1;
    if (capacity > kMaxResponseFrames + 1) {
        *why = "at " + std::to_string(rate) + " Hz the response would be longer than the " +
               std::to_string(kMaxResponseFrames) + " frames played";
        return false;
    }
    std::vector<float> input(in.frames() * channels);
    for (size_t f = 0; f < in.frames(); ++f)
        for (size_t c = 0; c < channels; ++c) input[f * channels + c] = in.channels[c][f];
    std::vector<float> output(capacity * channels);

    SRC_DATA data{};
    data.data_in = input.data();
    data.data_out = output.data();
    data.input_frames = static_cast<long>(in.frames());
    data.output_frames = static_cast<long>(capacity);
    data.src_ratio = ratio;
    data.end_of_input = 1;
    if (const int error = src_simple(&data, SRC_SINC_BEST_QUALITY, static_cast<int>(channels))) {
        *why = std::string("libsamplerate: ") + src_strerror(error);
        return false;
    }
    // The converter may produce fewer frames than the capacity, so the result is sized by what was
    // generated.
    const size_t frames = static_cast<size_t>(data.output_frames_gen);
    if (frames == 0) {
        *why = "the response vanishes at " + std::to_string(rate) + " Hz";
        return false;
    }

    // A response is a sum of taps: at a higher rate there are more of them
    // for the same stretch of time, each carrying less.
    const float gain = static_cast<float>(1.0 / ratio);
    Response result;
    result.rate = rate;
    result.routing = in.routing;
    result.channels.assign(channels, std::vector<float>(frames));
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels; ++c) result.channels[c][f] = output[f * channels + c] * gain;
    *out = std::move(result);
    return true;
}

}  // namespace zc::engine
