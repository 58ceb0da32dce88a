// SPDX-License-Identifier: MIT
#include "dsp/response_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/filter_data.h"
#include "responses.h"
#include "dsp/rooms.h"
#include "dsp/wave.h"

namespace zc::engine::test {
namespace {

// Taps are taken by value and moved in, so callers may pass a braced list or a vector they go on
// using.
Response Mono(std::vector<float> taps, uint32_t rate = 48000) {
    Response r;
    r.rate = rate;
    r.routing = Routing::kMono;
    r.channels = {std::move(taps)};
    return r;
}

// An `hz` of -1 skips the frequency check: a flat response is equally loud everywhere, so where
// its peak is reported means nothing.
TEST(ResponseCheck, ThePeakIsTheLargestMagnitudeAndWhereItIs) {
    struct Case {
        const char* label;
        std::vector<float> taps;
        double gain, hz;
    } cases[] = {
        {"a unit impulse, flat", {1.0f}, 1.0, -1},
        {"a delayed impulse of one half, flat", {0, 0, 0, 0.5f}, 0.5, -1},
        {"two equal taps: a low pass", {0.5f, 0.5f}, 1.0, 0},
        {"a difference: a high pass", {1.0f, -1.0f}, 2.0, 24000},
        {"every other tap negative: the Nyquist frequency", {0.25f, -0.25f, 0.25f, -0.25f}, 1.0, 24000},
        {"a cosine at an eighth of the rate", {}, 32.0, 6000},
    };
    // Eight whole periods over 64 taps at 48000 / 8 = 6000 Hz, where the sum reaches half the tap
    // count, 32. The index ties this line to the last row of the table, so a row inserted before
    // it must move the index too.
    for (int i = 0; i < 64; ++i) cases[5].taps.push_back(static_cast<float>(std::cos(2 * M_PI * i / 8)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Peak peak = PeakOf(c.taps, 48000);
        // The tolerance scales with the gain, while the frequency below has to match practically
        // exactly.
        EXPECT_NEAR(peak.gain, c.gain, 1e-5 * c.gain);
        if (c.hz >= 0) {
            EXPECT_NEAR(peak.hz, c.hz, 1e-9);
        }
    }
}

TEST(ResponseCheck, WhatIsNotPlayedIsRefusedWithItsReason) {
    std::vector<float> huge(256, 0.0f);
    // Each tap is finite, but their sum of 6e38 is beyond the largest float, about 3.4e38. The
    // response must be refused for its gain, not as a coefficient that is not finite.
    huge[10] = huge[11] = 3e38f;
    // 64 taps of 0.3 sum to 19.2, or +25.7 dB, while the root of their energy is only 2.4, or +7.6
    // dB.
    std::vector<float> dc(64, 0.3f);  // energy low, sum high: only the FFT tells
    Response true_stereo = MakeResponse(48000, 4, 500, 1);
    // The reason counts channels from 1 and coefficients from 0, so [2][7] is reported as
    // coefficient 7 of channel 3.
    true_stereo.channels[2][7] = std::numeric_limits<float>::infinity();
    Response stereo = MakeResponse(48000, 2, 500, 2);
    // 500 taps of 0.04 sum to 20. The left channel stays playable, which shows that the check goes
    // on past the first channel.
    stereo.channels[1] = std::vector<float>(500, 0.04f);  // +26 dB at 0 Hz on the right
    struct Case {
        const char* label;
        Response response;
        const char* reason;  // empty: played
    } cases[] = {
        {"flat at 0 dB", Mono({1.0f}), ""},
        {"a tap of 15 (+23.5 dB) everywhere", Mono({15.0f}), ""},
        {"a tap of 16 (+24.1 dB) everywhere", Mono({16.0f}),
         "the gain of channel 1 of 1 (mono) is at least +24.1 dB, more than the +24.0 dB played"},
        {"two samples of 3e38", Mono(huge), "the gain of channel 1 of 1 (mono) is at least +"},
        {"a sum of +25.7 dB at 0 Hz", Mono(dc),
         "the gain of channel 1 of 1 (mono) is +25.7 dB at 0 Hz, more than the +24.0 dB played"},
        {"noise: a large sum, quiet everywhere", MakeResponse(48000, 1, 65536, 3), ""},
        {"a NaN", Mono({0.5f, std::nanf(""), 0.1f}),
         "coefficient 1 of channel 1 of 1 (mono) is not a finite number"},
        {"an infinity in the third path", true_stereo,
         "coefficient 7 of channel 3 of 4 (right to left) is not a finite number"},
        {"too loud on the right", stereo, "the gain of channel 2 of 2 (right) is +26.0 dB at 0 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string why;
        // The empty reason doubles as the expected verdict, so a refused case must give at least
        // the start of its message.
        const bool played = c.reason[0] == '\0';
        EXPECT_EQ(CheckResponse(c.response, &why), played) << why;
        if (played) {
            EXPECT_EQ(why, "");
        } else {
            // A match at position 0 only, making `reason` a prefix: rows can leave out figures
            // they don't pin down, such as the gain of the 3e38 samples.
            EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
        }
    }
}

TEST(ResponseCheck, TheBuiltInRoomsAndTheTestsResponsesArePlayed) {
    for (int room = 1; room <= 3; ++room) {
        for (uint32_t rate : {8000u, 44100u, 48000u, 192000u}) {
            SCOPED_TRACE("room " + std::to_string(room) + " at " + std::to_string(rate));
            const Response r = SynthesiseRoom(room, rate);
            std::string why;
            EXPECT_TRUE(CheckResponse(r, &why)) << why;
        }
    }
    // Lengths run from a single tap to 2^20 frames. The 20 dB bound is stricter than the +24 dB
    // played, so other tests can use these responses with 4 dB to spare.
    for (size_t frames : {1u, 300u, 3000u, 65536u, 1u << 20}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        const Response r = MakeResponse(48000, 4, frames, 9);
        for (const std::vector<float>& path : r.channels) EXPECT_LT(20 * std::log10(PeakOf(path, 48000).gain), 20.0);
    }
}

TEST(ResponseCheck, AMemberIsInspectedAsTheDeliveryReadsIt) {
    const Response r = MakeResponse(44100, 2, 300, 4);
    const std::vector<unsigned char> wave = EncodeWave(r, SampleFormat::kPcm24);
    MemberVerdict verdict = InspectMember(wave.data(), wave.size());
    EXPECT_TRUE(verdict.ok) << verdict.reason;
    EXPECT_EQ(verdict.reason, "");
    EXPECT_EQ(verdict.channels, 2);
    EXPECT_EQ(verdict.frames, 300u);
    EXPECT_EQ(verdict.rate, 44100u);

    // One byte short with the header intact: the size it claims no longer matches the bytes held,
    // and the verdict gives no channel count although the header could still be read.
    const std::vector<unsigned char> cut(wave.begin(), wave.end() - 1);
    verdict = InspectMember(cut.data(), cut.size());
    EXPECT_FALSE(verdict.ok);
    EXPECT_EQ(verdict.reason, "truncated: the header claims " + std::to_string(wave.size()) +
                                  " bytes, the member holds " + std::to_string(cut.size()));
    EXPECT_EQ(verdict.channels, 0);

    std::vector<float> huge(256, 0.0f);
    huge[0] = huge[1] = 3e38f;
    // Float samples are needed here, as integer PCM could not carry values of 3e38.
    const std::vector<unsigned char> loud = EncodeWave(Mono(huge), SampleFormat::kFloat32);
    verdict = InspectMember(loud.data(), loud.size());
    EXPECT_FALSE(verdict.ok);
    EXPECT_EQ(verdict.reason.rfind("the gain of channel 1 of 1 (mono) is at least +", 0), 0u) << verdict.reason;
}

}  // namespace
}  // namespace zc::engine::test
