// SPDX-License-Identifier: MIT
#include "dsp/rooms.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zc::engine::test {
namespace {

// `from` leaves out the taps before it, which lets the correlation check below ignore the direct
// path.
double Energy(const std::vector<float>& v, size_t from = 0) {
    double e = 0;
    for (size_t i = from; i < v.size(); ++i) e += double{v[i]} * v[i];
    return e;
}

// Reverberation time from the Schroeder decay curve between -10 and -30 dB,
// past the direct sound and the early reflections.
double MeasuredRt60(const std::vector<float>& h, uint32_t rate) {
    // remaining[i] is the energy from tap i to the end, summed backwards; the extra last element
    // is the zero that sum starts from. remaining[0] is the total, so the curve starts at 0 dB and
    // never rises.
    std::vector<double> remaining(h.size() + 1, 0.0);
    for (size_t i = h.size(); i-- > 0;) remaining[i] = remaining[i + 1] + double{h[i]} * h[i];
    auto first_below = [&](double db) {
        for (size_t i = 0; i < h.size(); ++i)
            if (10 * std::log10(remaining[i] / remaining[0]) <= db) return static_cast<double>(i);
        // A response that never decays this far counts as crossing at its end.
        return static_cast<double>(h.size());
    };
    // The 20 dB between the crossings, times three, gives the time for 60 dB. Crossings at frames
    // 4800 and 14400 at 48000 Hz make 3 * 9600 / 48000 = 0.6 s.
    return 3.0 * (first_below(-30) - first_below(-10)) / rate;
}

// Handles from 1 go through the three rooms at one rate before moving to the next rate. For 8, (8
// - 1) % 3 + 1 is room 2 and (8 - 1) / 3 is rate index 2, 32000 Hz. Seven rates end at 21, so 22
// is refused like zero and negative handles.
TEST(Rooms, HandlesNameARoomAndARate) {
    struct Case {
        int32_t handle;
        bool room;
        int expected_room;
        uint32_t rate;
    } cases[] = {
        {0, false, 0, 0},      {1, true, 1, 48000},  {2, true, 2, 48000},   {3, true, 3, 48000},
        {4, true, 1, 44100},   {8, true, 2, 32000},  {12, true, 3, 22050},  {13, true, 1, 16000},
        {17, true, 2, 11025},  {21, true, 3, 8000},  {22, false, 0, 0},     {-1, false, 0, 0},
        {INT32_MIN, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        int room = 0;
        uint32_t rate = 0;
        EXPECT_EQ(RoomOfHandle(c.handle, &room, &rate), c.room);
        if (c.room) {
            EXPECT_EQ(room, c.expected_room);
            EXPECT_EQ(rate, c.rate);
        }
    }
}

TEST(Rooms, EveryRoomAtEveryRateFollowsTheModel) {
    for (int room = 1; room <= kRoomCount; ++room) {
        const RoomModel& model = RoomModelOf(room);
        for (uint32_t rate : kBuiltinRates) {
            SCOPED_TRACE(std::string(model.name) + " at " + std::to_string(rate));
            const Response r = SynthesiseRoom(room, rate);
            EXPECT_EQ(r.rate, rate);
            EXPECT_EQ(r.routing, Routing::kStereo);
            ASSERT_EQ(r.channel_count(), 2);
            // Part of a frame counts as a whole one, so the tail is not cut short.
            EXPECT_EQ(r.frames(), static_cast<size_t>(std::ceil((model.tail_start + model.rt60) * rate)));
            for (const auto& h : r.channels) {
                // Unit energy: as loud as pass-through for a broadband signal.
                EXPECT_NEAR(Energy(h), 1.0, 1e-5);
                // The direct path comes first and is the loudest tap.
                for (size_t i = 1; i < h.size(); ++i) ASSERT_LT(std::fabs(h[i]), h[0]) << i;
                EXPECT_NEAR(MeasuredRt60(h, rate), model.rt60, 0.15 * model.rt60);
            }
            // Left and right are decorrelated past the direct path.
            const auto& l = r.channels[0];
            const auto& rr = r.channels[1];
            // Skips the first millisecond, taps 0 to 48 at 48000 Hz: the direct path is the
            // loudest tap of both channels and would make them look correlated.
            const size_t from = rate / 1000 + 1;
            double cross = 0;
            for (size_t i = from; i < l.size(); ++i) cross += double{l[i]} * rr[i];
            // Dividing by both energies over the same range gives a coefficient from -1 to 1 that
            // does not depend on level.
            EXPECT_LT(std::fabs(cross) / std::sqrt(Energy(l, from) * Energy(rr, from)), 0.2);
            // Deterministic: the same room again is the same, bit for bit.
            EXPECT_EQ(SynthesiseRoom(room, rate).channels, r.channels);
        }
    }
}

TEST(Rooms, LargerRoomsRingLonger) {
    for (uint32_t rate : {48000u, 8000u}) {
        // Zero lets the first room pass with any positive time.
        double previous = 0;
        for (int room = 1; room <= kRoomCount; ++room) {
            const double rt60 = MeasuredRt60(SynthesiseRoom(room, rate).channels[0], rate);
            // Two measurements each 15% off could make equal rooms differ by 1.15 / 0.85, about
            // 1.35, so a factor of 1.5 has to come from the rooms themselves.
            EXPECT_GT(rt60, 1.5 * previous) << RoomModelOf(room).name << " at " << rate;
            previous = rt60;
        }
    }
}

}  // namespace
}  // namespace zc::engine::test
