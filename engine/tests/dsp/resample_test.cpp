// SPDX-License-Identifier: MIT
#include "dsp/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "responses.h"

namespace zc::engine::test {
namespace {

// A smooth pulse (a 64-tap Hann window summing to `gain`) starting at `at`.
Response Pulse(uint32_t rate, int channels, size_t frames, size_t at, float gain) {
    // Starting from silence keeps the taps outside the pulse at zero. The write below is not
    // bounds-checked, so `at + 64` must not exceed `frames`: at 200 of 1000 it fills taps 200 to
    // 263.
    Response r = FlatResponse(rate, channels, frames, 0.0f);
    // Sampled at half steps, the window's 64 values add up to 32, hence the division by 32. Each
    // channel gets the same pulse, so channel 0 can stand for all of them when centroids are
    // compared.
    for (auto& h : r.channels)
        for (size_t i = 0; i < 64; ++i)
            h[at + i] = gain / 32.0f * static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 0.5) / 64));
    return r;
}

double Sum(const std::vector<float>& h) {
    double s = 0;
    for (float v : h) s += v;
    return s;
}
// The mean tap index weighted by the signed taps, so the sum must not be zero. The test's pulse is
// symmetric about 231.5, which is its centroid.
double Centroid(const std::vector<float>& h) {
    double s = 0, w = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        s += i * double{h[i]};
        w += h[i];
    }
    return s / w;
}

TEST(Resample, KeepsTheGainAndWhereThingsHappen) {
    struct Case {
        uint32_t from, to;
        int channels;
    } cases[] = {{44100, 48000, 2}, {48000, 44100, 1}, {8000, 48000, 4}, {48000, 32000, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        const Response in = Pulse(c.from, c.channels, 1000, 200, 0.8f);
        Response out;
        std::string why;
        ASSERT_TRUE(Resample(in, c.to, &out, &why)) << why;
        const double ratio = static_cast<double>(c.to) / c.from;
        EXPECT_EQ(out.rate, c.to);
        EXPECT_EQ(out.routing, in.routing);
        ASSERT_EQ(out.channel_count(), c.channels);
        EXPECT_NEAR(static_cast<double>(out.frames()), 1000 * ratio, 2.0);
        for (const auto& h : out.channels) {
            // The sum has to hold whatever the ratio: going from 8000 to 48000 there are six times
            // as many taps, each about a sixth as large.
            EXPECT_NEAR(Sum(h), 0.8, 0.8e-3);  // the gain at low frequencies
            // From 44100 to 48000 the centroid moves from 231.5 to about 252.0; a filter delay
            // left in the output would show here.
            EXPECT_NEAR(Centroid(h), Centroid(in.channels[0]) * ratio, 1.0);
        }
    }
}

TEST(Resample, RefusesWhatItCannotConvert) {
    Response out;
    std::string why;
    EXPECT_FALSE(Resample(FlatResponse(1000, 1, 10, 1.0f), 768000, &out, &why));
    EXPECT_NE(why.find("cannot convert 1000 Hz to 768000 Hz"), std::string::npos) << why;
    // An allowed ratio, but 200000 frames times six is 1200000, over the limit.
    EXPECT_FALSE(Resample(FlatResponse(8000, 1, 200000, 1.0f), 48000, &out, &why));
    EXPECT_NE(why.find("longer than the 1048576 frames"), std::string::npos) << why;
}

}  // namespace
}  // namespace zc::engine::test
