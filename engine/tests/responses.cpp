// SPDX-License-Identifier: MIT
#include "responses.h"

#include <algorithm>
#include <cmath>

namespace zc::engine::test {

Response MakeResponse(uint32_t rate, int channels, size_t frames, uint64_t seed) {
    Response r;
    r.rate = rate;
    // Path picks channels by this routing, so it must agree with the number of tap vectors pushed
    // below.
    RoutingOf(channels, &r.routing);
    // Long noise is loud noise: its level falls with its length, so that
    // the peak gain of any response stays well below what the engine plays.
    const double level = std::min(1.0, std::sqrt(512.0 / static_cast<double>(std::max<size_t>(frames, 1))));
    for (int c = 0; c < channels; ++c) {
        // c + 1 keeps channel 0 from depending on the seed alone; unsigned arithmetic wraps, so
        // any seed is allowed.
        uint64_t state = seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(c + 1) * 0xD1B54A32D192ED03ull;
        std::vector<float> taps(frames);
        for (size_t i = 0; i < frames; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The top 53 bits fit a double exactly, giving [0, 1) before the shift to [-0.5, 0.5).
            const double noise = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
            // At 2048 frames level is sqrt(512 / 2048) = 0.5, and the envelope falls from 1
            // towards exp(-4), about 0.018.
            taps[i] = static_cast<float>(level * noise * std::exp(-4.0 * static_cast<double>(i) / frames));
        }
        // Replaces the noise with a fixed first tap, 0.45, 0.35, 0.25, 0.15, so swapped channels
        // already differ at frame 0.
        taps[0] = 0.45f - 0.1f * c;
        r.channels.push_back(std::move(taps));
    }
    return r;
}

Response FlatResponse(uint32_t rate, int channels, size_t frames, float level) {
    Response r;
    r.rate = rate;
    RoutingOf(channels, &r.routing);
    r.channels.assign(channels, std::vector<float>(frames, level / static_cast<float>(frames)));
    return r;
}

double MaxError(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const double x = i < a.size() ? a[i] : 0.0, y = i < b.size() ? b[i] : 0.0;
        worst = std::max(worst, std::fabs(x - y));
    }
    return worst;
}

std::vector<float> Path(const Response& response, int from, int to) {
    switch (response.routing) {
        case Routing::kMono:
            if (from == to) return response.channels[0];
            break;
        case Routing::kStereo:
            if (from == to) return response.channels[from];
            break;
        // Ordered LL, LR, RL, RR: from 1 to 0 is index 2.
        case Routing::kTrueStereo: return response.channels[from * 2 + to];
    }
    // Mono and stereo send nothing across sides.
    return std::vector<float>(response.frames(), 0.0f);
}

}  // namespace zc::engine::test
