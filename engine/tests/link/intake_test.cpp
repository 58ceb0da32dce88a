// SPDX-License-Identifier: MIT
#include "link/intake.h"

#include <gtest/gtest.h>

#include "responses.h"
#include "dsp/rooms.h"
#include "dsp/wave.h"
#include "zurocontrol.h"

namespace zc::engine::test {
namespace {

// Tests how a filter arriving at the engine becomes something playable. ReadIncoming turns a
// source, bytes and a handle into an IncomingFilter or a refusal text, and PrepareProgram turns
// that filter into a program for one instance rate. The first two tests cover built-in handles and
// their mapping to room and rate, the third covers wave bytes and filter identity, and the last
// carries read filters on into preparation. Reading comes first throughout, because preparation
// takes the filter that reading filled in.
TEST(Intake, BuiltInHandles) {
    struct Case {
        int32_t handle;
        bool played;
        // Expected text for either outcome: compared with the filter's description when it is
        // accepted, and with the refusal reason when it is not.
        const char* what;
        int room;
        uint32_t rate;
    } cases[] = {
        {0, true, "built-in filter 0 (pass-through)", 0, 0},
        {1, true, "built-in filter 1 (small room at 48000 Hz)", 1, 48000},
        {5, true, "built-in filter 5 (medium room at 44100 Hz)", 2, 44100},
        {21, true, "built-in filter 21 (large room at 8000 Hz)", 3, 8000},
        {22, false, "built-in filter 22 does not exist (0 to 21 do)", 0, 0},
        {-1, false, "built-in filter -1 does not exist (0 to 21 do)", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        IncomingFilter d;
        std::string why;
        ASSERT_EQ(ReadIncoming(ZC_SOURCE_BUILTIN, nullptr, 0, c.handle, &d, &why), c.played) << why;
        if (!c.played) {
            EXPECT_EQ(why, c.what);
            continue;
        }
        EXPECT_EQ(d.what, c.what);
        EXPECT_EQ(d.shown_handle(), c.handle);
        EXPECT_EQ(d.pass_through(), c.handle == 0);
        // Room 0 marks the pass-through case, which has no room to synthesise and compare with.
        if (c.room) {
            EXPECT_EQ(d.response.channels, SynthesiseRoom(c.room, c.rate).channels);
        }
    }
}

// Every handle the library's rule gives plays its room at its rate.
TEST(Intake, EveryBuiltInHandleOfTheLibrarysTableIsItsRoomAtItsRate) {
    int handles = 0;
    for (int room = 1; room <= ZC_BUILTIN_ROOM_COUNT; ++room) {
// Expanded once per entry of the rate list, inside the room loop, so each pairing of room and rate
// makes the round trip from handle back to room and rate. The inner braces give each expansion its
// own found_room and found_rate.
#define ZC_CHECK_BUILTIN_RATE(index, rate)                                                \
    {                                                                                     \
        int found_room = 0;                                                               \
        uint32_t found_rate = 0;                                                          \
        ASSERT_TRUE(RoomOfHandle(ZC_BUILTIN_HANDLE(room, index), &found_room, &found_rate)); \
        EXPECT_EQ(found_room, room);                                                      \
        EXPECT_EQ(found_rate, static_cast<uint32_t>(rate));                               \
        ++handles;                                                                        \
    }
        ZC_BUILTIN_RATE_LIST(ZC_CHECK_BUILTIN_RATE)
#undef ZC_CHECK_BUILTIN_RATE
    }
    // Handle 0 is not counted, as rooms start at 1. A room or rate added without moving the last
    // handle fails here.
    EXPECT_EQ(handles, kLastBuiltinHandle);
}

TEST(Intake, InstalledFiltersAreWaveFiles) {
    const Response r = MakeResponse(44100, 4, 300, 2);
    const std::vector<unsigned char> wave = EncodeWave(r, SampleFormat::kFloat32);
    IncomingFilter d;
    std::string why;
    ASSERT_TRUE(ReadIncoming(ZC_SOURCE_INSTALLED, wave.data(), wave.size(), 0, &d, &why)) << why;
    EXPECT_EQ(d.shown_handle(), -1);
    EXPECT_EQ(d.what, "installed filter (44100 Hz, true stereo, 300 frames)");
    EXPECT_EQ(d.response.channels, r.channels);
    // The identity covers the whole file, not just the samples: 300 frames of 4 channels at 4
    // bytes make 4800 bytes of audio, and the headers add to that.
    EXPECT_EQ(d.identity.length, wave.size());

    // The same bytes are the same filter; other bytes are another.
    IncomingFilter again, other;
    ASSERT_TRUE(ReadIncoming(ZC_SOURCE_INSTALLED, wave.data(), wave.size(), 0, &again, &why));
    EXPECT_EQ(again.identity, d.identity);
    // Rate, channels and frame count stay the same, so the identity has to tell the two apart by
    // content.
    const std::vector<unsigned char> changed = EncodeWave(MakeResponse(44100, 4, 300, 3), SampleFormat::kFloat32);
    ASSERT_TRUE(ReadIncoming(ZC_SOURCE_INSTALLED, changed.data(), changed.size(), 0, &other, &why));
    EXPECT_FALSE(other.identity == d.identity);
    IncomingFilter builtin;
    ASSERT_TRUE(ReadIncoming(ZC_SOURCE_BUILTIN, nullptr, 0, 0, &builtin, &why));
    EXPECT_FALSE(builtin.identity == d.identity);

    std::vector<unsigned char> broken = wave;
    // Offset 20 follows the 12-byte RIFF header and the 8-byte header of the format chunk.
    broken[20] = 2;  // format tag ADPCM
    EXPECT_FALSE(ReadIncoming(ZC_SOURCE_INSTALLED, broken.data(), broken.size(), 0, &d, &why));
    EXPECT_EQ(why.rfind("installed filter refused: unsupported sample format", 0), 0u) << why;
    EXPECT_FALSE(ReadIncoming(ZC_SOURCE_INSTALLED, nullptr, 0, 0, &d, &why));
    // The bytes are a readable wave, so the source number alone causes this refusal.
    EXPECT_FALSE(ReadIncoming(1, wave.data(), wave.size(), 0, &d, &why));
    EXPECT_EQ(why, "filter source 1 is unknown");
}

TEST(Intake, APreparedProgramPlaysAtTheInstancesRate) {
    const std::vector<unsigned char> wave = EncodeWave(MakeResponse(44100, 2, 500, 4), SampleFormat::kPcm24);
    IncomingFilter d;
    std::string why;
    ASSERT_TRUE(ReadIncoming(ZC_SOURCE_INSTALLED, wave.data(), wave.size(), 0, &d, &why)) << why;
    std::vector<std::string> lines;
    // The sink appends to one list across calls. It must still be empty after the equal-rate call
    // for the later count of one to belong to the resampling call.
    const LogSink log = [&](LogLevel, const std::string& line) { lines.push_back(line); };

    auto same_rate = PrepareProgram(d, 44100, log, &why);
    ASSERT_TRUE(same_rate) << why;
    EXPECT_TRUE(same_rate->convolver);
    EXPECT_EQ(same_rate->shown_handle, -1);
    EXPECT_TRUE(lines.empty());

    auto other_rate = PrepareProgram(d, 48000, log, &why);
    ASSERT_TRUE(other_rate) << why;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("the response at 44100 Hz is resampled to 48000 Hz (", 0), 0u) << lines[0];

    // Past what the converter takes (a ratio of 768).
    IncomingFilter slow;
    // 768000 / 1000 = 768, whereas 48000 / 44100 above is only about 1.09. Reading still succeeds,
    // since the limit depends on the instance's rate, known only at preparation.
    const std::vector<unsigned char> at_1000 = EncodeWave(MakeResponse(1000, 1, 50, 4), SampleFormat::kFloat32);
    ASSERT_TRUE(ReadIncoming(ZC_SOURCE_INSTALLED, at_1000.data(), at_1000.size(), 0, &slow, &why)) << why;
    EXPECT_FALSE(PrepareProgram(slow, 768000, log, &why));
    EXPECT_FALSE(why.empty());

    IncomingFilter pass;
    ASSERT_TRUE(ReadIncoming(ZC_SOURCE_BUILTIN, nullptr, 0, 0, &pass, &why));
    auto through = PrepareProgram(pass, 48000, log, &why);
    ASSERT_TRUE(through);
    // Pass-through yields a real program without a convolver, which keeps it distinct from the
    // empty result of a failed preparation.
    EXPECT_FALSE(through->convolver);
    EXPECT_EQ(through->shown_handle, 0);
}

}  // namespace
}  // namespace zc::engine::test
