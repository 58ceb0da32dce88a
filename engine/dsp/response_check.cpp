// SPDX-License-Identifier: MIT
#include "dsp/response_check.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "dsp/fftw.h"

namespace zc::engine {

namespace {

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};
struct PlanDestroy {
    void operator()(fftwf_plan_s* plan) const { fftwf_destroy_plan(plan); }
};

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
    size_t size = 16;
    while (size < 2 * taps.size()) size *= 2;
    const size_t bins = size / 2 + 1;
    std::unique_ptr<float, FftwFree> in(static_cast<float*>(fftwf_malloc(sizeof(float) * size)));
    std::unique_ptr<fftwf_complex, FftwFree> out(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * bins)));
    if (!in || !out) throw std::bad_alloc();
    MakeFftwPlannerThreadSafe();
    const std::unique_ptr<fftwf_plan_s, PlanDestroy> plan(
        fftwf_plan_dft_r2c_1d(static_cast<int>(size), in.get(), out.get(), FFTW_ESTIMATE));
    if (!plan) throw std::bad_alloc();
    std::copy(taps.begin(), taps.end(), in.get());
    std::fill(in.get() + taps.size(), in.get() + size, 0.0f);
    fftwf_execute(plan.get());
    Peak peak;
    for (size_t k = 0; k < bins; ++k) {
        const double re = out.get()[k][0], im = out.get()[k][1];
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
