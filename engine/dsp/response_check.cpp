// SPDX-License-Identifier: MIT
#include "dsp/response_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dsp/fft.h"

namespace zc::engine {

namespace {

std::string Decibels(double gain) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f dB", 20.0 * std::log10(gain));
    return text;
}

// "channel 2 of 4 (left to right)": the path a channel is.
std::string PathName(const Response& response, size_t channel) {
    static const char* const kTrueStereo[] = {"left to left", "left to right", "right to left", "right to right"};
    const char* name = response.routing == Routing::kMono     ? "mono"
                       : response.routing == Routing::kStereo ? (channel == 0 ? "left" : "right")
                                                              : kTrueStereo[channel];
    return "channel " + std::to_string(channel + 1) + " of " + std::to_string(response.channels.size()) + " (" + name +
           ")";
}

}  // namespace

Peak PeakOf(const std::vector<float>& taps, uint32_t rate) {
    uint32_t size = 16;
    while (size < 2 * taps.size()) size *= 2;
    // Tables of its own: a response is checked once.
    const Fft fft(size);
    Floats time(size), spectrum(size), scratch(fft.scratch());
    std::copy(taps.begin(), taps.end(), time.data());
    fft.Forward(time.data(), spectrum.data(), scratch.data());
    const size_t half = fft.stride();
    Peak peak;
    for (size_t k = 0; k <= half; ++k) {
        // The last bin stands in the first's imaginary part.
        const double re = k == half ? spectrum[half] : spectrum[k];
        const double im = k == 0 || k == half ? 0.0 : spectrum[half + k];
        const double gain = std::sqrt(re * re + im * im);
        // Not finite compares false: such a bin is the peak.
        if (!(gain <= peak.gain)) peak = Peak{gain, static_cast<double>(k) * rate / size};
    }
    return peak;
}

bool CheckResponse(const Response& response, std::string* why) {
    const double bound = std::pow(10.0, kMaxGainDb / 20.0);
    for (size_t c = 0; c < response.channels.size(); ++c) {
        const std::vector<float>& taps = response.channels[c];
        double sum = 0, energy = 0;
        for (size_t i = 0; i < taps.size(); ++i) {
            if (!std::isfinite(taps[i])) {
                *why = "coefficient " + std::to_string(i) + " of " + PathName(response, c) + " is not a finite number";
                return false;
            }
            sum += std::fabs(taps[i]);
            energy += static_cast<double>(taps[i]) * taps[i];
        }
        // The peak is at least the root of the energy (the mean of the
        // squared magnitude over all frequencies is the energy) and at most
        // the absolute sum; only between the two does it take an FFT.
        const double floor = std::sqrt(energy);
        if (floor <= bound && sum <= bound) continue;
        std::string gain;
        if (floor > bound) {
            gain = "at least " + Decibels(floor);
        } else {
            const Peak peak = PeakOf(taps, response.rate);
            if (peak.gain <= bound) continue;
            gain = Decibels(peak.gain) + " at " + std::to_string(std::lround(peak.hz)) + " Hz";
        }
        *why = "the gain of " + PathName(response, c) + " is " + gain + ", more than the " + Decibels(bound) +
               " played";
        return false;
    }
    return true;
}

}  // namespace zc::engine
