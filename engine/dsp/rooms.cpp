// SPDX-License-Identifier: MIT
#include "dsp/rooms.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zc::engine {

namespace {

// Synthesises stereo room responses from a table of models. A handle gives a room and a rate;
// SynthesiseRoom sizes the response and runs SynthesiseChannel once per side, each with its own
// seed. That function adds scaled reflections and filtered noise to a direct path, fades the end
// and normalises the energy. Random is drawn from in a fixed order, so adding, removing or moving
// a draw changes how the rooms sound.
constexpr RoomModel kRooms[kRoomCount] = {
    // name    rt60  early window  refl. ratio  tail start/rise  ratio  damping
    {"small", 0.25, 0.002, 0.018, 10, 0.35, 0.012, 0.008, 0.30, 7000.0},
    {"medium", 0.50, 0.004, 0.035, 16, 0.50, 0.025, 0.012, 0.60, 6000.0},
    {"large", 1.10, 0.008, 0.070, 24, 0.60, 0.050, 0.020, 1.20, 4500.0},
};

// 60 dB of decay: ln(1000).
constexpr double kLn1000 = 6.907755278982137;
// The last stretch of every response fades out, so that nothing is cut off
// audibly where the tail has not quite reached silence.
constexpr double kFadeOut = 0.010;

// SplitMix64: the same numbers on every machine and compiler.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
    // never rounds up to 1.
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }  // [0, 1)
    double Signed() { return 2.0 * Uniform() - 1.0; }                            // [-1, 1)

private:
    uint64_t state_;
};

double Energy(const std::vector<double>& v) {
    double e = 0;
    for (double x : v) e += x * x;
    return e;
}

std::vector<float> SynthesiseChannel(const RoomModel& m, uint32_t rate, size_t frames, uint64_t seed) {
    Random random(seed);
    std::vector<double> early(frames, 0.0), tail(frames, 0.0);

    for (int k = 0; k < m.reflections; ++k) {
        const double t = m.early_start + (m.early_end - m.early_start) * random.Uniform();
        const size_t at = std::min(frames - 1, static_cast<size_t>(std::lround(t * rate)));
        const double sign = random.Uniform() < 0.5 ? -1.0 : 1.0;
        // In the small room a reflection at 18 ms is weighted 0.002 / 0.018 = 0.11, one at 2 ms by
        // 1.
        early[at] += sign * m.early_start / t;  // farther paths arrive weaker
    }

    const double nyquist_guard = 0.45 * rate;
    // At low rates the damping frequency can lie above Nyquist: at 8000 Hz the small room's 7000
    // Hz becomes 3600.
    const double cutoff = std::min(m.damping_hz, nyquist_guard);
    const double alpha = 1.0 - std::exp(-2.0 * std::numbers::pi * cutoff / rate);
    double lowpass = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // Runs before the tail starts too, so that the filter has settled by the first sample
        // kept.
        lowpass += alpha * (random.Signed() - lowpass);
        if (t < m.tail_start) continue;
        const double since = t - m.tail_start;
        const double rise = since < m.tail_rise ? 0.5 - 0.5 * std::cos(std::numbers::pi * since / m.tail_rise) : 1.0;
        tail[i] = lowpass * rise * std::exp(-kLn1000 * since / m.rt60);
    }

    // Brings the reflections to an energy of early_ratio, against 1 for the direct path; the floor
    // avoids dividing by zero when a part is silent.
    const double early_gain = std::sqrt(m.early_ratio / std::max(Energy(early), 1e-30));
    const double tail_gain = std::sqrt(m.tail_ratio / std::max(Energy(tail), 1e-30));
    std::vector<double> mixed(frames);
    for (size_t i = 0; i < frames; ++i) mixed[i] = early[i] * early_gain + tail[i] * tail_gain;
    mixed[0] += 1.0;  // the direct path

    const size_t fade = std::min(frames, static_cast<size_t>(kFadeOut * rate));
    for (size_t i = 0; i < fade; ++i)
        mixed[frames - 1 - i] *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / fade);

    // Measured after the fade, which takes energy away, so that the finished channel has unit
    // energy.
    const double norm = 1.0 / std::sqrt(Energy(mixed));
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(mixed[i] * norm);
    return out;
}

}  // namespace

const RoomModel& RoomModelOf(int room) { return kRooms[std::clamp(room, 1, kRoomCount) - 1]; }

// Handle 5 gives room (5 - 1) % 3 + 1 = 2 and rate index 4 / 3 = 1, so the medium room at 44100
// Hz.
bool RoomOfHandle(int32_t handle, int* room, uint32_t* rate) {
    if (handle < 1 || handle > kLastBuiltinHandle) return false;
    *room = (handle - 1) % kRoomCount + 1;
    *rate = kBuiltinRates[(handle - 1) / kRoomCount];
    return true;
}

Response SynthesiseRoom(int room, uint32_t rate) {
    const RoomModel& m = RoomModelOf(room);
    const size_t frames = static_cast<size_t>(std::ceil((m.tail_start + m.rt60) * rate));
    Response response;
    response.rate = rate;
    response.routing = Routing::kStereo;
    // The rate is not part of the seed, so a room's reflections fall at the same times at each
    // rate, up to rounding to a sample. Steps of 16 keep the rooms' seeds apart.
    for (uint64_t channel = 0; channel < 2; ++channel)
        response.channels.push_back(SynthesiseChannel(m, rate, frames, 0x5A17'0000ull + 16 * room + channel));
    return response;
}

}  // namespace zc::engine
