// SPDX-License-Identifier: MIT
// The plugin in a host: the built bundle loaded through lilv, the library
// started in this process, the selection changed by zcctl in others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>

#include "audio_thread_guard.h"
#include "host_support.h"
#include "dsp/resample.h"
#include "responses.h"
#include "dsp/rooms.h"
#include "dsp/wave.h"
#include "zurocontrol.h"

namespace zc::engine::test {
namespace {

// Follows a filter from the store to the plugin's output. SetUpTestSuite installs one package
// whose entries differ by effect number; a test selects one with zcctl, plays audio through a
// PluginInstance and compares the result with the response the entry was made from. The selection
// outlives a test, so a test sets what it depends on. Flat responses turn constant input into a
// constant level, which tells by a single sample which filter is playing. A change arrives through
// the library's watcher and a worker in their own time, so tests poll with a limit instead of
// expecting it at once.
constexpr uint32_t kRate = 48000;

std::vector<unsigned char> Wave(const Response& r) { return EncodeWave(r, SampleFormat::kFloat32); }

// The responses of the installed filters of the tests, one per effect.
const Response& Mono() {
    // Built on first use and kept, so the installed member and the expected output come from one
    // object.
    static const Response r = MakeResponse(kRate, 1, 3000, 11);
    return r;
}
const Response& Stereo2() {
    static const Response r = MakeResponse(kRate, 2, 5000, 12);
    return r;
}
const Response& TrueStereo() {
    static const Response r = MakeResponse(kRate, 4, 2000, 13);
    return r;
}
const Response& At44100() {
    static const Response r = MakeResponse(44100, 2, 1500, 14);
    return r;
}
// Flat responses: a constant input settles at their level.
constexpr float kLevelA = 0.5f, kLevelB = -0.25f;

// kHostile has to stay last: the refused members take the numbers from it upwards, and an effect
// added behind it would collide with the second of them.
enum Effect : int32_t { kMono, kStereo, kTrueStereo, kResampled, kFlatA, kFlatB, kBroken, kLongA, kLongB, kHostile };

// Members the engine refuses, each delivered in a buffer of exactly its size
// (the library's), effect kHostile + its index.
struct Hostile {
    const char* label;
    std::string member;
    std::vector<unsigned char> bytes;
    std::string reason;  // as logged
};

// The caller makes sure that four bytes exist at this offset. Widening before the shift keeps a
// top byte of 0x80 or more out of the sign bit of an int.
uint32_t Le32At(const std::vector<unsigned char>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void PutLe32At(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
// Walks the chunks from offset 12, stepping over 8 header bytes, the body and its pad byte: a body
// of 3 moves it by 12. It returns 0 when there is no data chunk, which cannot be mistaken for a
// position because chunks start at 12.
size_t DataChunkAt(const std::vector<unsigned char>& b) {
    for (size_t at = 12; at + 8 <= b.size(); at += 8 + Le32At(b, at + 4) + (Le32At(b, at + 4) & 1))
        if (std::memcmp(&b[at], "data", 4) == 0) return at;
    return 0;
}

// Built once, and the order counts: a member's index here is added to kHostile for its effect
// number, both when the package is installed and when a test selects it.
const std::vector<Hostile>& HostileMembers() {
    static const std::vector<Hostile> members = [] {
        std::vector<Hostile> h;
        // 556 bytes whose RIFF and data chunk sizes claim 16 MiB.
        std::vector<unsigned char> claims = Wave(FlatResponse(kRate, 1, 1024, 0.5f));
        // Found while the file is still whole, because the walk relies on the chunk sizes that are
        // about to be falsified.
        const size_t data = DataChunkAt(claims);
        PutLe32At(claims, data + 4, 16u << 20);
        claims.resize(556);
        // The RIFF size leaves out its own first 8 bytes, so this value plus 8 is the claimed
        // length the message must name. Header and data chunk agree with each other, and just the
        // bytes are missing.
        PutLe32At(claims, 4, static_cast<uint32_t>(data + 8 + (16u << 20) - 8));
        const size_t claimed = data + 8 + (16u << 20);
        h.push_back({"claims 16 MiB, holds 556 bytes", "claims.wav", claims,
                     "truncated: the header claims " + std::to_string(claimed) + " bytes, the member holds 556"});
        std::vector<unsigned char> half = Wave(MakeResponse(kRate, 2, 4096, 31));
        const size_t whole = half.size();
        half.resize(whole / 2);
        h.push_back({"the first half of a 4,096-frame stereo file", "half.wav", half,
                     "truncated: the header claims " + std::to_string(whole) + " bytes, the member holds " +
                         std::to_string(whole / 2)});
        h.push_back({"shorter than a header", "short.wav", {'R', 'I', 'F', 'F', 0x24},
                     "truncated: the member holds 5 bytes, fewer than the 12 of a RIFF WAVE header"});
        Response empty;
        empty.rate = kRate;
        // One channel without samples: the channel count is acceptable, so the refusal has to come
        // from the missing frames.
        empty.channels.assign(1, {});
        h.push_back({"no frames", "empty.wav", Wave(empty), "the response has no frames"});
        Response nan = FlatResponse(kRate, 2, 64, 0.5f);
        // Placed in the second channel, so a check that looked at the first alone would let it
        // through.
        nan.channels[1][9] = std::numeric_limits<float>::infinity();
        h.push_back({"a sample that is not finite", "infinite.wav", Wave(nan), "a sample is not a finite number"});
        Response huge = FlatResponse(kRate, 1, 256, 0.0f);
        // Each sample is finite, as a float reaches about 3.4e38, but together they make 6e38. A
        // test of single samples passes this, and the sum behind the gain has to catch it. The
        // expected reason stops before the number.
        huge.channels[0][0] = huge.channels[0][1] = 3e38f;
        h.push_back({"two samples of 3e38 in a 256-frame mono response", "huge.wav", Wave(huge),
                     "the gain of channel 1 of 1 (mono) is at least +"});
        std::vector<unsigned char> three = Wave(MakeResponse(kRate, 1, 10, 1));
        // Offset 22 is 12 bytes of RIFF header, 8 of chunk header and 2 of format tag. It is the
        // low byte of the count and holds as long as fmt is the first chunk.
        three[22] = 3;  // the channel count of the fmt chunk
        h.push_back({"3 channels", "three.wav", three,
                     "unsupported: 3 channels (1 mono, 2 stereo or 4 true stereo are played)"});
        std::vector<unsigned char> pcm8 = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                           16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x80, 0xBB, 0, 0,
                                           1, 0, 8, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0, 0x80, 0xC0, 0x80, 0x40};
        // The size is filled in from the array's length: 48 bytes in all, so the field says 40.
        PutLe32At(pcm8, 4, static_cast<uint32_t>(pcm8.size() - 8));
        h.push_back({"8-bit PCM", "pcm8.wav", pcm8,
                     "unsupported sample format (format tag 1, 8 bits): PCM 16, 24 or 32 bits or 32-bit float "
                     "are played"});
        return h;
    }();
    return members;
}

class Lv2Host : public ::testing::Test {
protected:
    // Runs once for the suite, since packing and installing take two child processes. The tests
    // change the selection but leave the package alone.
    static void SetUpTestSuite() {
        Response three_channels = MakeResponse(kRate, 2, 10, 1);
        three_channels.channels.push_back(three_channels.channels[0]);
        std::vector<unsigned char> broken = Wave(MakeResponse(kRate, 1, 10, 1));
        broken[22] = 3;  // the channel count of the fmt chunk
        std::vector<PackagedFilter> filters = {{"mono.wav", Wave(Mono()), kMono},
                                               {"stereo.wav", Wave(Stereo2()), kStereo},
                                               {"true-stereo.wav", Wave(TrueStereo()), kTrueStereo},
                                               {"at-44100.wav", Wave(At44100()), kResampled},
                                               {"flat-a.wav", Wave(FlatResponse(kRate, 2, 64, kLevelA)), kFlatA},
                                               {"flat-b.wav", Wave(FlatResponse(kRate, 2, 64, kLevelB)), kFlatB},
                                               {"broken.wav", broken, kBroken},
                                               {"long-a.wav", Wave(MakeResponse(kRate, 2, 65536, 21)), kLongA},
                                               {"long-b.wav", Wave(MakeResponse(kRate, 4, 65536, 22)), kLongB}};
        for (size_t i = 0; i < HostileMembers().size(); ++i) {
            const Hostile& h = HostileMembers()[i];
            // Numbers the refused members kHostile, kHostile + 1 and so on, in step with their
            // index.
            filters.push_back({h.member, h.bytes, static_cast<int32_t>(kHostile + i)});
        }
        InstallPackage("engine", "Engine Test", filters);
    }

    // Class 2 last: until every attribute is set nothing matches.
    static void Installed(Effect effect) {
        Select({{"class", "1"}, {"speaker", "Engine Test"}, {"rate", std::to_string(kRate)},
                {"effect", std::to_string(effect)}, {"class", "2"}});
    }

    // A fresh world for each test. As a fixture member it outlives the plugin instances, which are
    // locals of the test bodies.
    Lv2World world_;
};

// Sends an impulse into one side at a time and checks both outputs, so all four paths are covered,
// including the crossing ones that should be silent for mono and stereo responses. The 100 frames
// past the response's end are compared with zeros and would show a tail that does not belong
// there.
void ExpectResponse(PluginInstance& plugin, const Response& r, uint32_t block) {
    const size_t frames = r.frames() + 100;
    for (int from = 0; from < 2; ++from) {
        const Stereo out = plugin.ResponseFrom(from, frames, block);
        for (int to = 0; to < 2; ++to) {
            std::vector<float> expected = Path(r, from, to);
            expected.resize(frames, 0.0f);
            EXPECT_LE(MaxError(out.side[to], expected), 1e-6) << "from side " << from << " to side " << to;
        }
    }
}

TEST_F(Lv2Host, AnImpulseComesOutAsABuiltInRoom) {
    for (const HostSetup setup : {HostSetup{kRate, 256, true}, HostSetup{kRate, 0, false}}) {
        SCOPED_TRACE(setup.nominal_block ? "fixed blocks of 256" : "no block length");
        // Starts from 44100 on purpose. The 48000 read back below can then only have come from the
        // plugin.
        Select({{"class", "1"}, {"room", "2"}, {"rate", "44100"}});
        PluginInstance plugin(world_, setup);
        // "Follow host rate" set the selection's rate to the host's.
        EXPECT_EQ(Zcctl({"get", "rate"}).output, "48000\n");
        const Response room = SynthesiseRoom(2, kRate);
        // Without a promised block length the runs are 100 frames long, which is no power of two.
        ExpectResponse(plugin, room, setup.nominal_block ? 256 : 100);
        EXPECT_EQ(plugin.filter, 2.0f);
        // The member starts at -1, so 0 also shows that the plugin wrote the port.
        EXPECT_EQ(plugin.latency, 0.0f);
        EXPECT_TRUE(plugin.Logged("loaded built-in filter 2 (medium room at 48000 Hz)")) << plugin.Log();
    }
}

TEST_F(Lv2Host, BlocksOfAnotherLengthThanTheHostNamedComeOutWithNoDelay) {
    // PipeWire's filter-chain names a nominal block of 1024 and fixed block
    // lengths whatever its quantum, then sends the quantum, which changes
    // while it plays.
    Select({{"class", "1"}, {"room", "1"}});
    PluginInstance plugin(world_, {kRate, 1024, true});
    const Response room = SynthesiseRoom(1, kRate);
    // One instance plays the whole list, smaller blocks and larger ones than it was told, and ends
    // on the length it began with. State left over from one length would spoil the response
    // measured at the next.
    for (uint32_t block : {1024u, 256u, 64u, 32u, 8192u, 1024u}) {
        SCOPED_TRACE(block);
        ExpectResponse(plugin, room, block);
        EXPECT_EQ(plugin.latency, 0.0f);
    }
}

TEST_F(Lv2Host, AnImpulseComesOutAsAnInstalledFilter) {
    struct Case {
        Effect effect;
        const Response& response;
        const char* what;
    } cases[] = {{kMono, Mono(), "installed filter (48000 Hz, mono, 3000 frames)"},
                 {kStereo, Stereo2(), "installed filter (48000 Hz, stereo, 5000 frames)"},
                 {kTrueStereo, TrueStereo(), "installed filter (48000 Hz, true stereo, 2000 frames)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The selection is in place before the instance exists, so the filter is expected from its
        // very first block.
        Installed(c.effect);
        PluginInstance plugin(world_);
        ExpectResponse(plugin, c.response, 256);
        // Installed filters report -1 on this port, where built-in ones report their own positive
        // number.
        EXPECT_EQ(plugin.filter, -1.0f);
        EXPECT_TRUE(plugin.Logged(std::string("loaded ") + c.what)) << plugin.Log();
    }
}

TEST_F(Lv2Host, AResponseAtAnotherRateIsResampledAndTheLogSaysSo) {
    Installed(kResampled);
    PluginInstance plugin(world_, {kRate, 1024, true});
    Response expected;
    std::string why;
    // The expected output is made by the same Resample function that the test links, so this
    // checks that the plugin resamples and plays the result, not how good the resampler is.
    ASSERT_TRUE(Resample(At44100(), kRate, &expected, &why)) << why;
    ExpectResponse(plugin, expected, 1024);
    EXPECT_TRUE(plugin.Logged("the response at 44100 Hz is resampled to 48000 Hz")) << plugin.Log();
}

// Runs constant input through the plugin block by block until `done`
// (checked between blocks) or a bound of audio, in real time as a host
// would: what the link's worker does in its own time is measured in audio.
Stereo RunUntil(PluginInstance& plugin, uint32_t block, size_t at_least, const std::function<bool()>& done,
                const std::function<void(size_t frame)>& each_block = {}) {
    Stereo all;
    const Stereo in = Constant(block, 1.0f);
    // Two minutes of audio, 5,760,000 frames. The function returns at this bound as well, so
    // callers have to check for themselves whether what they waited for has happened.
    constexpr size_t kBound = 120 * kRate;
    // done is not called before at_least frames have been played. With a done that returns true,
    // the run is simply at_least long, rounded up to whole blocks.
    while (all.side[0].size() < kBound && (all.side[0].size() < at_least || !done())) {
        // Receives the number of frames played so far, ahead of the next block, so an action can
        // be timed to a position in the audio.
        if (each_block) each_block(all.side[0].size());
        const Stereo out = plugin.Play(in, block);
        for (int side = 0; side < 2; ++side)
            all.side[side].insert(all.side[side].end(), out.side[side].begin(), out.side[side].end());
        // Waits as long as the block lasts, 5333 microseconds for 256 frames. The product is made
        // in 64 bits because 8192 frames times a million no longer fits in 32.
        std::this_thread::sleep_for(std::chrono::microseconds(uint64_t{block} * 1000000 / kRate));
    }
    return all;
}

// Shared between the test's thread, which plays, and the library's thread, which calls OnChange,
// hence atomic.
std::atomic<int> g_changes{0};
std::atomic<size_t> g_frame_of_last_change{0};
std::atomic<size_t> g_frames_played{0};
void ZC_CALL OnChange(uint32_t) {
    // The watcher runs the change callback after it has delivered.
    g_frame_of_last_change = g_frames_played.load();
    // Counted after the frame is stored, so a reader who sees the count rise also sees the frame
    // that goes with it.
    ++g_changes;
}

TEST_F(Lv2Host, AnotherProcessSwitchesTheFilterWhileBlocksRun) {
    Installed(kFlatA);
    PluginInstance plugin(world_);
    ASSERT_EQ(RegisterChangeCallback(OnChange, 0), StatusOk);
    const uint32_t block = 256;
    Stereo before = RunUntil(plugin, block, kRate / 2, [] { return true; });
    // A flat response of 64 frames needs 64 frames of input before its output is level, so the
    // ramp at the start is left out.
    for (size_t i = 64; i < before.side[0].size(); ++i) ASSERT_FLOAT_EQ(before.side[0][i], kLevelA) << i;

    // Cleared before zcctl starts, so a change pass from the earlier selection is not taken for
    // the one under test.
    g_changes = 0;
    g_frames_played = 0;
    std::unique_ptr<Child> zcctl;
    const Stereo during = RunUntil(
        plugin, block, kRate / 2,
        [&] {
            // Done once zcctl has ended, a change pass has followed it, and
            // 200 ms of audio have been played since.
            return zcctl && zcctl->Finished() && g_changes > 0 &&
                   g_frames_played - g_frame_of_last_change > kRate / 5;
        },
        [&](size_t frame) {
            g_frames_played = frame;
            // zcctl starts after 4800 frames, 100 ms in, so the recording holds a stretch of A
            // before the switch. The pointer being null keeps it from starting twice.
            if (!zcctl && frame >= kRate / 10) zcctl = std::make_unique<Child>(std::vector<std::string>{
                                                    ZC_ZCCTL_PATH, "set", "effect", std::to_string(kFlatB)});
        });
    // Needed because RunUntil also returns at its bound, with zcctl perhaps still running or never
    // started.
    ASSERT_TRUE(zcctl && zcctl->Finished());
    EXPECT_EQ(zcctl->exit_code(), 0);
    const size_t last_change = g_frame_of_last_change;
    // 20 ms at 48000 Hz is 960 frames.
    const uint32_t fade = static_cast<uint32_t>(std::lround(0.020 * kRate));
    for (int side = 0; side < 2; ++side) {
        const std::vector<float>& out = during.side[side];
        // It stays on B from somewhere on.
        size_t on_b = out.size();
        while (on_b > 0 && std::fabs(out[on_b - 1] - kLevelB) <= 1e-6) --on_b;
        // The scan runs backwards from the end, so on_b is where the final stretch at B begins. It
        // equals the size when even the last frame is not at B.
        ASSERT_LT(on_b, out.size()) << "never reached filter B";
        EXPECT_LE(on_b, last_change + kRate / 10) << "more than 100 ms after the delivery";
        // Until then nothing but A and the crossfade, whose steps are bounded.
        size_t off_a = 0;
        while (off_a < out.size() && std::fabs(out[off_a] - kLevelA) <= 1e-6) ++off_a;
        // off_a is the first frame that has left A. What lies between the two is the crossfade, at
        // most 961 frames, so neither silence nor a third level can hide there for longer.
        EXPECT_LE(on_b - off_a, fade + 1);
        // The bound is the steepest step of a raised-cosine fade: 0.75 times pi over 1920, about
        // 0.00123 per frame. A hard switch would jump by 0.75 and fail at once.
        for (size_t i = 1; i < out.size(); ++i)
            ASSERT_LE(std::fabs(out[i] - out[i - 1]), (kLevelA - kLevelB) * std::numbers::pi / (2 * fade) + 1e-6)
                << "at frame " << i;
    }
    EXPECT_EQ(plugin.filter, -1.0f);
    RegisterChangeCallback(nullptr, 0);
}

TEST_F(Lv2Host, NothingIsAllocatedLockedOrAwaitedOnTheAudioThreadDuringASwap) {
    // From a built-in room to a long true-stereo response whose background
    // levels run in threads of their own, in real time (no freewheel).
    Installed(kLongB);
    // The long filter's attributes are already stored when class 1 puts the room in front. Setting
    // class back to 2 is then enough to bring it in, so a single zcctl call triggers the swap.
    Select({{"class", "1"}, {"room", "1"}});
    PluginInstance plugin(world_);
    plugin.freewheel = 0.0f;
    // One block before the counting starts, which also lets the plugin write its filter port for
    // the check that follows.
    ASSERT_EQ(plugin.Play(Constant(256, 0.0f), 256).side[0].size(), 256u);
    ASSERT_EQ(plugin.filter, 1.0f);

    const Stereo in = Constant(256, 0.1f);
    // Both buffers are made ahead of the loop, because Play would allocate its result inside the
    // measured part. Run writes into what it is given.
    Stereo out = Constant(256, 0.0f);
    const AudioThreadEvents start = CountedAudioThreadEvents();
    // Started before the loop and outside the guarded scope, as spawning a process allocates.
    Child zcctl({ZC_ZCCTL_PATH, "set", "class", "2"});
    size_t blocks = 0;
    // The port turning to -1 marks the swap. The limit of 20000 blocks keeps a missing swap from
    // hanging the test.
    for (; blocks < 20000 && plugin.filter != -1.0f; ++blocks) {
        {
            // The scope closes before the sleep, so what is counted is the plugin's run and not
            // the test's own waiting.
            AudioThreadScope audio;
            plugin.Run(in, out, 256);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_EQ(plugin.filter, -1.0f) << "no swap in " << blocks << " blocks";
    // Compared with the snapshot rather than with zero, because earlier tests in this process may
    // have added to the counters.
    EXPECT_EQ(CountedAudioThreadEvents(), start) << Show(CountedAudioThreadEvents()) << " in " << blocks << " blocks";
    // exit_code() stays at -1 until Finished() has reaped the child, so it is asked for up to five
    // seconds first.
    for (int i = 0; i < 500 && !zcctl.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zcctl.exit_code(), 0);
}

TEST_F(Lv2Host, ABadWaveIsRefusedAndTheFilterPlayingStays) {
    Installed(kFlatA);
    PluginInstance plugin(world_);
    // Filter A must be heard before the bad one is selected, or there would be nothing to show
    // that it stays.
    ASSERT_FLOAT_EQ(plugin.Play(Constant(1024, 1.0f), 256).side[0].back(), kLevelA);
    // Select requires zcctl to succeed: storing the selection works, and the refusal happens in
    // the engine.
    Select({{"effect", std::to_string(kBroken)}});
    // The watcher's delivery was refused; a request now is refused the same.
    EXPECT_EQ(THRequestCurrentFilter(), StatusLoadFailed);
    const Stereo out = plugin.Play(Constant(8192, 1.0f), 256);
    // The input was constant before as well, so the convolver is settled and A's level is expected
    // from the first frame, with no fade in or out.
    for (float v : out.side[0]) ASSERT_FLOAT_EQ(v, kLevelA);
    // The link's worker logs the refusal, in its own time.
    const std::string refused =
        "installed filter refused: unsupported: 3 channels (1 mono, 2 stereo or 4 true stereo are played); the filter "
        "playing stays";
    for (int i = 0; i < 200 && !plugin.Logged(refused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(plugin.Logged(refused)) << plugin.Log();
    // Still the value for an installed filter, the one that was playing before.
    EXPECT_EQ(plugin.filter, -1.0f);
}

TEST_F(Lv2Host, EveryHostileMemberIsRefusedWithItsReasonAndTheFilterPlayingStays) {
    Installed(kFlatA);
    PluginInstance plugin(world_);
    ASSERT_FLOAT_EQ(plugin.Play(Constant(1024, 1.0f), 256).side[0].back(), kLevelA);
    for (size_t i = 0; i < HostileMembers().size(); ++i) {
        const Hostile& h = HostileMembers()[i];
        SCOPED_TRACE(h.label);
        // The instance is kept through the loop, so one refusal after another has to leave the
        // same filter playing.
        Select({{"effect", std::to_string(kHostile + i)}});
        // The library delivers the member in a buffer of exactly its size;
        // the engine refuses it, so the delivery reports it refused.
        EXPECT_EQ(THRequestCurrentFilter(), StatusLoadFailed);
        const Stereo out = plugin.Play(Constant(4096, 1.0f), 256);
        for (int side = 0; side < 2; ++side)
            for (float v : out.side[side]) ASSERT_FLOAT_EQ(v, kLevelA);
        // The link's worker logs the refusal, in its own time.
        const std::string refused = "installed filter refused: " + h.reason;
        // The log keeps growing from member to member. Searching for this member's own reason
        // keeps an earlier refusal from passing for it.
        for (int i = 0; i < 500 && !plugin.Logged(refused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(plugin.Logged(refused)) << plugin.Log();
        EXPECT_EQ(plugin.filter, -1.0f);
    }
    EXPECT_TRUE(plugin.Logged("the filter playing stays")) << plugin.Log();
}

TEST_F(Lv2Host, HostileMembersSelectedWhileBlocksRunNeverMakeTheOutputNonFinite) {
    Installed(kFlatA);
    PluginInstance plugin(world_);
    plugin.freewheel = 0.0f;
    // Runs one round past the last hostile member. That extra round selects kFlatB, so a good
    // filter follows the refused ones.
    for (size_t i = 0; i <= HostileMembers().size(); ++i) {
        // Each hostile member in turn, then a good filter again.
        const int32_t effect = i < HostileMembers().size() ? static_cast<int32_t>(kHostile + i) : kFlatB;
        SCOPED_TRACE("effect " + std::to_string(effect));
        std::unique_ptr<Child> zcctl;
        const Stereo out = RunUntil(
            plugin, 256, kRate / 10, [&] { return zcctl && zcctl->Finished(); },
            [&](size_t frame) {
                // The change is made 50 ms into the audio, with blocks running before, during and
                // after it. At least 100 ms are played, and more if zcctl takes longer.
                if (!zcctl && frame >= kRate / 20)
                    zcctl = std::make_unique<Child>(
                        std::vector<std::string>{ZC_ZCCTL_PATH, "set", "effect", std::to_string(effect)});
            });
        // Stops here if the run hit its bound, since the next line needs a child that exists and
        // has ended.
        ASSERT_TRUE(zcctl && zcctl->Finished());
        EXPECT_EQ(zcctl->exit_code(), 0);
        for (int side = 0; side < 2; ++side)
            for (size_t f = 0; f < out.side[side].size(); ++f) ASSERT_TRUE(std::isfinite(out.side[side][f])) << f;
    }
    // The good one plays once its delivery is through and the link's worker,
    // in its own time, has handed it over.
    EXPECT_EQ(THRequestCurrentFilter(), StatusOk);
    float level = 0.0f;
    // The loop compares exactly while the check after it allows a few units of rounding. A level
    // that was close but not equal would use up the 500 rounds and still pass.
    for (int i = 0; i < 500 && level != kLevelB; ++i) {
        level = plugin.Play(Constant(8192, 1.0f), 256).side[0].back();
        if (level != kLevelB) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FLOAT_EQ(level, kLevelB);
}

TEST_F(Lv2Host, InputThatIsNotFiniteIsSilencedLoggedOnceCountedAndTheFilterComesBack) {
    Installed(kFlatA);
    // The instance's status file, where the silenced quanta are counted.
    const std::string runtime = Scratch() + "/runtime-nonfinite";
    // Must exist before the instance is made, and the name is its own, so status files of other
    // tests do not turn up in it.
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    PluginInstance plugin(world_);
    // The variable is set just while the instance is constructed. Instances made later in this
    // process go back to the environment's usual place.
    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_FLOAT_EQ(plugin.Play(Constant(1024, 1.0f), 256).side[0].back(), kLevelA);
    Stereo bad = Constant(256, 1.0f);
    // Infinity on one side and NaN on the other, at different frames of one block, so both kinds
    // and both sides are covered together.
    bad.side[0][100] = std::numeric_limits<float>::infinity();
    bad.side[1][7] = std::nanf("");
    // Three bad blocks in a row, yet the checks below expect a single log line and a count of 1.
    for (int i = 0; i < 3; ++i) {
        const Stereo out = plugin.Play(bad, 256);
        for (int side = 0; side < 2; ++side)
            for (float v : out.side[side]) ASSERT_TRUE(std::isfinite(v));
    }
    // The worker resets the convolver and logs it, on its own thread; the
    // instance plays silence until then and fades the filter back in.
    const std::string logged = " of output held values that are not finite numbers: silenced, and the convolver reset";
    Stereo out;
    // Goes on until the reset has been logged and the last frame is back at A's level. Both are
    // needed, as the log line comes before the fade has ended. The empty test covers the first
    // round, when nothing has been played yet.
    for (int i = 0; i < 500 && (!plugin.Logged(logged) || out.side[0].empty() || out.side[0].back() != kLevelA); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out = plugin.Play(Constant(2048, 1.0f), 256);
        // Holds through the recovery too: neither the silence nor the fade may let a bad value
        // out.
        for (float v : out.side[0]) ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_FLOAT_EQ(out.side[0].back(), kLevelA);
    const std::string log = plugin.Log();
    size_t lines = 0;
    // Restarts one character after each hit, so it counts the occurrences instead of merely
    // finding one.
    for (size_t at = log.find(logged); at != std::string::npos; at = log.find(logged, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(plugin.filter, -1.0f);

    // Counters are written at most once a second.
    std::string status;
    // The comma is part of the search, so a count of 10 or 12 does not match. The file is read
    // again until the text appears, for up to five seconds.
    for (int i = 0; i < 500 && status.find("\"nonfinite_blocks\": 1,") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& file : std::filesystem::directory_iterator(runtime + "/zurocontrol")) {
            std::ifstream in(file.path());
            status.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    EXPECT_NE(status.find("\"nonfinite_blocks\": 1,"), std::string::npos) << status;
}

TEST_F(Lv2Host, TwoInstancesInOneProcessBothSwitch) {
    Installed(kFlatA);
    // The two differ in what the host promises: fixed blocks of 512 for one, no options and runs
    // of 300 for the other.
    PluginInstance fixed(world_, {kRate, 512, true});
    PluginInstance fifo(world_, {kRate, 0, false});
    EXPECT_FLOAT_EQ(fixed.Play(Constant(2048, 1.0f), 512).side[0].back(), kLevelA);
    // Takes the right side where the line above takes the left, so between them both outputs are
    // looked at.
    EXPECT_FLOAT_EQ(fifo.Play(Constant(2048, 1.0f), 300).side[1].back(), kLevelA);
    Select({{"effect", std::to_string(kFlatB)}});
    // The delivery reaches both through the one load callback; the change
    // passes of a set are over once a request can be answered. Each
    // instance's program is prepared by the link's worker meanwhile.
    EXPECT_EQ(THRequestCurrentFilter(), StatusOk);
    float fixed_level = 0, fifo_level = 0;
    // Both keep playing until both have switched, since the order in which they are served is not
    // fixed.
    for (int i = 0; i < 500 && (fixed_level != kLevelB || fifo_level != kLevelB); ++i) {
        fixed_level = fixed.Play(Constant(8192, 1.0f), 512).side[0].back();
        fifo_level = fifo.Play(Constant(8192, 1.0f), 300).side[1].back();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FLOAT_EQ(fixed_level, kLevelB);
    EXPECT_FLOAT_EQ(fifo_level, kLevelB);
}

TEST_F(Lv2Host, TheLibraryStartedByTheHostIsUsedAndLeftStarted) {
    Installed(kFlatA);
    // Comes before the instance, so the plugin finds the library already running.
    ASSERT_EQ(ZCInitialise(), StatusOk);
    {
        PluginInstance plugin(world_);
        EXPECT_FLOAT_EQ(plugin.Play(Constant(1024, 1.0f), 256).side[0].back(), kLevelA);
        EXPECT_TRUE(plugin.Logged("ZuroControl was started by the host process; it stays started")) << plugin.Log();
    }
    int32_t filter_class = 0;
    // The instance is gone by now. An answer other than StatusNotInitialised shows that its end
    // did not stop the library, and the call after it gives back the start made by this test.
    EXPECT_EQ(FilterGetClass(&filter_class), StatusOk);
    EXPECT_EQ(ZCUninitialise(), StatusOk);
}

TEST_F(Lv2Host, TheLibraryThePluginStartedStopsWithItsLastInstance) {
    Installed(kFlatA);
    int32_t filter_class = 0;
    {
        PluginInstance first(world_);
        {
            PluginInstance second(world_);
            // Asked at three points: with two instances, with one, and with none. Only the last
            // may find the library stopped, so it has to be held by a count of users and not by
            // whichever instance came first.
            EXPECT_EQ(FilterGetClass(&filter_class), StatusOk);
        }
        EXPECT_EQ(FilterGetClass(&filter_class), StatusOk);
        EXPECT_FLOAT_EQ(first.Play(Constant(1024, 1.0f), 256).side[0].back(), kLevelA);
    }
    // Relies on earlier tests having destroyed their instances, as the library is shared by the
    // whole process.
    EXPECT_EQ(FilterGetClass(&filter_class), StatusNotInitialised);
}

TEST_F(Lv2Host, FollowHostRateSwitchedOnSetsTheRateAgain) {
    Select({{"class", "1"}, {"room", "1"}});
    PluginInstance plugin(world_, {44100, 256, true});
    // Read straight after construction without polling, so the rate has to be stored by the time
    // the constructor returns.
    EXPECT_EQ(Zcctl({"get", "rate"}).output, "44100\n");
    plugin.follow_rate = 0.0f;
    // A control port is seen when the plugin runs, so a block has to be played after the member
    // changes and before the rate is set from outside.
    plugin.Play(Constant(256, 0.0f), 256);
    Select({{"rate", "48000"}});
    plugin.Play(Constant(256, 0.0f), 256);
    EXPECT_EQ(Zcctl({"get", "rate"}).output, "48000\n");  // not followed while off
    plugin.follow_rate = 1.0f;
    plugin.Play(Constant(256, 0.0f), 256);
    std::string rate;
    // Polled because the store is written in its own time after the block that saw the switch.
    for (int i = 0; i < 500 && rate != "44100\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rate = Zcctl({"get", "rate"}).output;
    }
    EXPECT_EQ(rate, "44100\n");
    // Room 1 at 44100 Hz is handle 4.
    for (int i = 0; i < 500 && plugin.filter != 4.0f; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The filter port is written during a run, so waiting without playing would never show the
        // new number.
        plugin.Play(Constant(256, 0.0f), 256);
    }
    EXPECT_EQ(plugin.filter, 4.0f);
}

TEST_F(Lv2Host, AHostAtARateNoEntryIsMadeForPlaysTheNearestRateResampled) {
    // Every entry of the test package is made for 48 kHz.
    Installed(kStereo);
    PluginInstance plugin(world_, {44100, 256, true});
    // The host runs at 44100 but the stored rate is the entry's, which is what keeps the selection
    // matching.
    EXPECT_EQ(Zcctl({"get", "rate"}).output, "48000\n");
    Response expected;
    std::string why;
    ASSERT_TRUE(Resample(Stereo2(), 44100, &expected, &why)) << why;
    ExpectResponse(plugin, expected, 256);
    const std::string note = "no installed filter matches the selection (StatusNoMatchingFilter, 40) at 44100 Hz: "
                             "the entry at 48000 Hz, the nearest, plays resampled";
    EXPECT_TRUE(plugin.Logged(note)) << plugin.Log();
    // Switched off and on again: the same choice, not logged again.
    plugin.follow_rate = 0.0f;
    plugin.Play(Constant(256, 0.0f), 256);
    plugin.follow_rate = 1.0f;
    plugin.Play(Constant(256, 0.0f), 256);
    // A fixed wait, because the absence of a second message cannot be polled for. It gives a
    // repeated one time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Zcctl({"get", "rate"}).output, "48000\n");
    const std::string log = plugin.Log();
    // The first and last occurrence are the same place, and the check above has shown that there
    // is one, so the note was logged exactly once.
    EXPECT_EQ(log.find(note), log.rfind(note)) << log;
}

TEST_F(Lv2Host, FollowHostRateOffLeavesTheStoredRateAlone) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> selection;
        std::string stored;
        float filter;
    } cases[] = {
        {"built-in room at 48 kHz", {{"class", "1"}, {"room", "1"}, {"rate", "48000"}}, "48000\n", 1.0f},
        // zcctl says no entry matches, and the rate is stored all the same.
        {"no installed entry at the stored rate", {{"class", "2"}, {"rate", "96000"}}, "96000\n", 0.0f},
    };
    // Supplies the speaker and effect that the second case builds on, so there it is the rate of
    // 96000 alone that finds no entry.
    Installed(kStereo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls Zcctl instead of Select, because a failing exit code is acceptable here. The
        // stored value is checked on the next line.
        for (const auto& [name, value] : c.selection) Zcctl({"set", name, value});
        ASSERT_EQ(Zcctl({"get", "rate"}).output, c.stored);
        HostSetup setup{44100, 256, true};
        // Set in the setup and not on the member afterwards: the constructor activates the plugin,
        // and with the default of 1 it would already have followed the host.
        setup.follow_rate = 0.0f;
        PluginInstance plugin(world_, setup);
        plugin.Play(Constant(4096, 0.0f), 256);
        EXPECT_EQ(Zcctl({"get", "rate"}).output, c.stored);
        // Room 1 at 48000 Hz keeps its number 1 although the host runs at 44100, and 0 stands for
        // no filter in use.
        EXPECT_EQ(plugin.filter, c.filter);
    }
}

}  // namespace
}  // namespace zc::engine::test
