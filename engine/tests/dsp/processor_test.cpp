// SPDX-License-Identifier: MIT
#include "dsp/processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "audio_thread_guard.h"
#include "dsp/denormals.h"
#include "responses.h"

namespace zc::engine::test {
namespace {

constexpr uint32_t kRate = 48000;

std::unique_ptr<Program> ProgramOf(const Response& r, int32_t shown = -1) {
    auto program = std::make_unique<Program>();
    program->shown_handle = shown;
    std::string why;
    program->convolver = Convolver::Create(r, &why);
    EXPECT_TRUE(program->convolver) << why;
    return program;
}

std::unique_ptr<Program> PassThrough() { return std::make_unique<Program>(); }

// Feeds a processor and keeps what comes out.
class Player {
public:
    struct Output {
        std::vector<float> side[2];
    };

    explicit Player(Processor& p) : processor_(p) {}

    // `frames` of the signal in blocks cycling through `blocks`; `before`
    // runs ahead of every block.
    void Play(size_t frames, const std::function<float(int side, size_t at)>& signal, std::vector<uint32_t> blocks = {},
              const std::function<void()>& before = {}) {
        if (blocks.empty()) blocks = {256};
        size_t done = 0, b = 0;
        while (done < frames) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blocks[b++ % blocks.size()], frames - done));
            std::vector<float> in[2], out[2];
            for (int side = 0; side < 2; ++side) {
                in[side].resize(n);
                out[side].assign(n, 999.0f);
                for (uint32_t i = 0; i < n; ++i) in[side][i] = signal(side, at_ + i);
            }
            if (before) before();
            Processor::Block block;
            block.in[0] = in[0].data();
            block.in[1] = in[1].data();
            block.out[0] = out[0].data();
            block.out[1] = out[1].data();
            block.enabled = enabled;
            if (as_audio_thread) {
                AudioThreadScope audio;
                processor_.Run(block, n);
            } else {
                processor_.Run(block, n);
            }
            for (int side = 0; side < 2; ++side) output[side].insert(output[side].end(), out[side].begin(), out[side].end());
            at_ += n;
            done += n;
        }
    }

    size_t at() const { return at_; }
    std::vector<float> output[2];
    bool enabled = true;
    bool as_audio_thread = false;  // Run() inside an AudioThreadScope

private:
    Processor& processor_;
    size_t at_ = 0;
};

auto Impulses(size_t left_at, size_t right_at) {
    return [=](int side, size_t at) { return at == (side == 0 ? left_at : right_at) ? 1.0f : 0.0f; };
}
float One(int, size_t) { return 1.0f; }

std::vector<float> Delayed(const std::vector<float>& h, size_t by, size_t total) {
    std::vector<float> out(total, 0.0f);
    for (size_t i = 0; i < h.size() && by + i < total; ++i) out[by + i] = h[i];
    return out;
}

TEST(Processor, NoLatencyWhateverTheBlocksAndTheirChanges) {
    // Powers of two from 32 to 8192, blocks that are none, and blocks that
    // change length while impulses play (a host changing its quantum).
    const Response r = MakeResponse(kRate, 4, 700, 5);
    const std::vector<std::vector<uint32_t>> patterns = {{1},    {7},    {32},   {64},  {256},
                                                         {1000}, {8192}, {3, 250, 17, 512},
                                                         {1024, 1024, 256, 256, 256, 256, 1024, 64}};
    for (const auto& blocks : patterns) {
        SCOPED_TRACE("first block " + std::to_string(blocks[0]) + " of " + std::to_string(blocks.size()));
        Processor p(kRate);
        p.Publish(ProgramOf(r, 7));
        Player player(p);
        player.Play(20000, Impulses(0, 9000), blocks);
        EXPECT_EQ(p.shown_handle(), 7);
        EXPECT_EQ(p.latency(), 0u);
        for (int to = 0; to < 2; ++to) {
            std::vector<float> expected = Delayed(Path(r, 0, to), 0, 20000);
            const std::vector<float> right = Delayed(Path(r, 1, to), 9000, 20000);
            for (size_t i = 0; i < expected.size(); ++i) expected[i] += right[i];
            EXPECT_LE(MaxError(player.output[to], expected), 1e-6) << "side " << to;
        }
    }
}

TEST(Processor, AProgramWaitingIsReplacedByANewerOne) {
    Processor p(kRate);
    p.Publish(ProgramOf(FlatResponse(kRate, 1, 4, 0.5f), 3));
    p.Publish(ProgramOf(FlatResponse(kRate, 1, 4, 0.25f), 5));
    Player player(p);
    player.Play(1024, One);
    EXPECT_EQ(p.shown_handle(), 5);
    EXPECT_FLOAT_EQ(player.output[0].back(), 0.25f);
}

TEST(Processor, BeforeAnyProgramAndWithPassThroughTheSoundPassesUnchanged) {
    Processor p(kRate);
    Player player(p);
    player.Play(500, Impulses(3, 9), {50});
    p.Publish(PassThrough());
    player.Play(500, Impulses(603, 609), {50});
    EXPECT_EQ(p.shown_handle(), 0);
    std::vector<float> left(1000, 0.0f), right(1000, 0.0f);
    for (size_t at : {3u, 603u}) left[at] = 1.0f;
    for (size_t at : {9u, 609u}) right[at] = 1.0f;
    EXPECT_EQ(player.output[0], left);
    EXPECT_EQ(player.output[1], right);
}

// Where the output of a constant input goes from one level to another within
// [start, end): the first frame off `from`, the first frame from which on it
// stays at `to`, and the largest step between neighbouring frames.
struct Transition {
    size_t leaves = 0, arrives = 0;
    double largest_step = 0;
};
Transition Between(const std::vector<float>& out, size_t start, size_t end, float from, float to) {
    Transition t;
    t.leaves = t.arrives = end;
    for (size_t i = start; i < end; ++i) {
        if (t.leaves == end && std::fabs(out[i] - from) > 1e-6) t.leaves = i;
        if (i > start) t.largest_step = std::max(t.largest_step, double{std::fabs(out[i] - out[i - 1])});
    }
    for (size_t i = end; i-- > start;) {
        if (std::fabs(out[i] - to) > 1e-6) {
            t.arrives = i + 1;
            break;
        }
    }
    return t;
}

TEST(Processor, ASwitchIsACrossfadeOfTheFadeTime) {
    Processor p(kRate);
    const uint32_t fade = p.fade_frames();
    EXPECT_EQ(fade, 960u);
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 64, 0.5f), 1));
    Player player(p);
    player.Play(2048, One, {100});
    ASSERT_FLOAT_EQ(player.output[0].back(), 0.5f);

    const size_t published = player.at();
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 64, -0.25f), 2));
    player.Play(4096, One, {100});
    EXPECT_EQ(p.shown_handle(), 2);
    for (int side = 0; side < 2; ++side) {
        const Transition t = Between(player.output[side], published, player.at(), 0.5f, -0.25f);
        // The fade starts with the next block and takes the fade time. The
        // two outputs are opposite (correlation clamped to 0): gains of
        // equal power, whose steepest step is pi / (2 x fade) of each.
        EXPECT_LE(t.leaves, published + 1);
        EXPECT_LE(t.arrives - t.leaves, fade + 1);
        EXPECT_LE(t.largest_step, 0.75 * std::numbers::pi / (2 * fade) * 1.05 + 1e-6);
    }
}

TEST(Processor, ANewSwitchWaitsUntilTheOldProgramIsCollected) {
    Processor p(kRate);
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 64, 0.5f)));
    Player player(p);
    player.Play(1024, One);
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 64, -0.25f)));
    player.Play(4096, One);  // the fade to -0.25 is over; 0.5 waits to be collected
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 64, 0.125f)));
    player.Play(8192, One);
    EXPECT_FLOAT_EQ(player.output[0].back(), -0.25f);  // nothing moved
    EXPECT_TRUE(p.has_pending());
    p.Collect();
    player.Play(4096, One);
    EXPECT_FLOAT_EQ(player.output[0].back(), 0.125f);
    EXPECT_FALSE(p.has_pending());
}

TEST(Processor, BypassRampsToTheDrySignalAndBack) {
    const uint32_t q = 128;
    Processor p(kRate);
    const uint32_t fade = p.fade_frames();
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 32, 0.5f)));
    Player player(p);
    player.Play(1024, One, {q});
    const size_t off = player.at();
    player.enabled = false;
    player.Play(4096, One);
    const size_t on = player.at();
    player.enabled = true;
    player.Play(4096, One);
    for (int side = 0; side < 2; ++side) {
        const Transition to_dry = Between(player.output[side], off, on, 0.5f, 1.0f);
        EXPECT_LE(to_dry.arrives, off + fade + 1);
        EXPECT_LE(to_dry.largest_step, 0.5 * std::numbers::pi / (2 * fade) + 1e-6);
        const Transition back = Between(player.output[side], on, player.at(), 1.0f, 0.5f);
        EXPECT_LE(back.arrives, on + fade + 1);
    }
}

TEST(Processor, RunNeverAllocatesLocksOrWaitsAcrossASwitchAndBlockChanges) {
    // A warmed switch between two long responses, the audio thread feeding
    // the new one what arrived since it was warmed, while the block length
    // changes as a host's quantum does.
    Processor p(kRate);
    p.Publish(ProgramOf(MakeResponse(kRate, 2, 65536, 1), 1));
    Player player(p);
    player.Play(4096, One);
    auto next = ProgramOf(MakeResponse(kRate, 4, 65536, 2), 2);
    p.Warm(next.get());
    std::vector<float> in(8192, 0.25f), out[2] = {std::vector<float>(8192), std::vector<float>(8192)};
    Processor::Block block;
    block.in[0] = block.in[1] = in.data();
    block.out[0] = out[0].data();
    block.out[1] = out[1].data();
    // More input after the warming, for the audio thread to catch up with.
    {
        AudioThreadScope audio;
        p.Run(block, 1500);
    }
    p.Publish(std::move(next));
    const AudioThreadEvents before = CountedAudioThreadEvents();
    {
        AudioThreadScope audio;
        const uint32_t blocks[] = {1024, 256, 64, 32, 8192, 100, 1024};
        for (int i = 0; i < 200; ++i) p.Run(block, blocks[i % 7]);
    }
    EXPECT_EQ(CountedAudioThreadEvents(), before) << Show(CountedAudioThreadEvents());
    EXPECT_EQ(p.shown_handle(), 2);
}

// Noise, one value per frame and side, deterministic.
float Noise(int side, size_t at) {
    uint64_t x = (at * 2 + static_cast<uint64_t>(side) + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<float>(static_cast<double>(x >> 11) * 0x1.0p-53 - 0.5);
}

// A response of unit energy per channel.
Response UnitEnergy(Response r) {
    for (auto& h : r.channels) {
        double e = 0;
        for (float v : h) e += double{v} * v;
        for (float& v : h) v = static_cast<float>(v / std::sqrt(e));
    }
    return r;
}

// What a program playing from the start would give for the player's input.
Player::Output Steady(const Response& r, size_t frames) {
    Processor p(kRate);
    p.Publish(ProgramOf(r));
    Player player(p);
    player.Play(frames, Noise, {333});
    return {player.output[0], player.output[1]};
}

TEST(Processor, AWarmedSwitchGoesFromOneSteadyOutputToTheOtherAtAnEvenLevel) {
    // Two long responses of equal energy: the new one warmed with the input
    // heard so far fades in at its steady level, not building up its
    // reverberation during the fade.
    struct Case {
        const char* name;
        Response from, to;
    } cases[] = {
        {"unrelated", UnitEnergy(MakeResponse(kRate, 2, 24000, 1)), UnitEnergy(MakeResponse(kRate, 2, 30000, 2))},
        // The same response but for its first taps: outputs nearly alike.
        {"alike", UnitEnergy(MakeResponse(kRate, 4, 24000, 3)), {}},
    };
    cases[1].to = cases[1].from;
    for (auto& h : cases[1].to.channels) h[0] *= 0.8f;
    cases[1].to = UnitEnergy(cases[1].to);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = 48000, total = 48000 + 9600;
        const Player::Output a = Steady(c.from, total), b = Steady(c.to, total);
        Processor p(kRate);
        p.Publish(ProgramOf(c.from));
        Player player(p);
        player.Play(before, Noise, {333});
        auto next = ProgramOf(c.to);
        p.Warm(next.get());
        player.Play(256, Noise, {256});  // heard after the warming, fed by the audio thread
        const size_t taken = player.at();
        p.Publish(std::move(next));
        player.Play(total - taken, Noise, {256});
        const size_t fade = p.fade_frames();

        // Outside the fade each steady output exactly; within it a mix of
        // the two with gains that move one way only, from 1 to 0 and 0 to 1.
        for (int side = 0; side < 2; ++side) {
            for (size_t i = 0; i < taken; ++i) ASSERT_NEAR(player.output[side][i], a.side[side][i], 1e-5) << i;
            for (size_t i = taken + fade; i < total; ++i) ASSERT_NEAR(player.output[side][i], b.side[side][i], 1e-5) << i;
        }
        double last_out = 1.0, last_in = 0.0;
        for (size_t i = taken; i < taken + fade; ++i) {
            // Both sides share the gains: two equations, two unknowns.
            const double a0 = a.side[0][i], b0 = b.side[0][i], a1 = a.side[1][i], b1 = b.side[1][i];
            const double det = a0 * b1 - b0 * a1;
            if (std::fabs(det) < 0.05) continue;
            const double o0 = player.output[0][i], o1 = player.output[1][i];
            const double g_out = (o0 * b1 - b0 * o1) / det, g_in = (a0 * o1 - o0 * a1) / det;
            EXPECT_NEAR(g_out, std::clamp(g_out, 0.0, 1.0), 1e-3) << i;
            EXPECT_NEAR(g_in, std::clamp(g_in, 0.0, 1.0), 1e-3) << i;
            EXPECT_LE(g_out, last_out + 2e-2) << i;
            EXPECT_GE(g_in, last_in - 2e-2) << i;
            last_out = g_out;
            last_in = g_in;
        }
        // The level in 5 ms windows through the switch, against the steady
        // outputs' in the same windows.
        const size_t window = 240;
        for (size_t w = taken - 4 * window; w + window <= taken + fade + 4 * window; w += window) {
            double got = 0, steady = 0;
            for (int side = 0; side < 2; ++side) {
                for (size_t i = w; i < w + window; ++i) {
                    got += double{player.output[side][i]} * player.output[side][i];
                    const double s = i < taken ? a.side[side][i] : b.side[side][i];
                    steady += s * s;
                }
            }
            const double mix_a = [&] {
                double e = 0;
                for (int side = 0; side < 2; ++side)
                    for (size_t i = w; i < w + window; ++i) e += double{a.side[side][i]} * a.side[side][i];
                return e;
            }();
            const double mix_b = [&] {
                double e = 0;
                for (int side = 0; side < 2; ++side)
                    for (size_t i = w; i < w + window; ++i) e += double{b.side[side][i]} * b.side[side][i];
                return e;
            }();
            // Within 0.5 dB of whichever steady level is nearer.
            const double db_a = 10 * std::log10(got / mix_a), db_b = 10 * std::log10(got / mix_b);
            EXPECT_LE(std::min(std::fabs(db_a), std::fabs(db_b)), 0.5) << "window at " << w << " (" << steady << ")";
        }
    }
}

TEST(Processor, AProgramWarmedLongBeforeItIsTakenIsToppedUpByTheLoadingThread) {
    // The audio thread feeds a waiting program at most kCatchUpFrames; one
    // further behind waits, the loading thread is signalled, and once it
    // has topped the program up the switch is as seamless as any.
    int signals = 0;
    Processor p(kRate, [](void* count) { ++*static_cast<int*>(count); }, &signals);
    const Response from = UnitEnergy(MakeResponse(kRate, 2, 6000, 1)), to = UnitEnergy(MakeResponse(kRate, 2, 6000, 2));
    p.Publish(ProgramOf(from, 1));
    Player player(p);
    player.Play(20000, Noise, {256});
    auto next = ProgramOf(to, 2);
    p.Warm(next.get());
    player.Play(kCatchUpFrames + 512, Noise, {256});  // too long ago
    p.Publish(std::move(next));
    player.Play(2048, Noise, {256});
    EXPECT_EQ(p.shown_handle(), 1) << "taken without being topped up";
    EXPECT_EQ(signals, 1);
    p.Refresh();
    player.Play(8192, Noise, {256});
    EXPECT_EQ(p.shown_handle(), 2);
    const Player::Output steady = Steady(to, player.at());
    for (int side = 0; side < 2; ++side)
        for (size_t i = player.at() - 4096; i < player.at(); ++i)
            ASSERT_NEAR(player.output[side][i], steady.side[side][i], 1e-5) << i;
}

// Blocks of this length, and one response shorter than the head's partition.
constexpr uint32_t kGuardQuantum = 256;
const Response& Short() {
    static const Response r = MakeResponse(kRate, 1, 200, 8);
    return r;
}
double Level(const Response& r, float input) {
    double sum = 0;
    for (float v : r.channels[0]) sum += v;
    return input * sum;
}
bool AllFinite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

TEST(Processor, ABlockThatComesOutNotFiniteIsSilencedUntilTheCollectorHasResetTheConvolver) {
    const float inf = std::numeric_limits<float>::infinity();
    Response loud = FlatResponse(kRate, 1, 64, 0.0f);
    loud.channels[0][3] = loud.channels[0][40] = 3e38f;  // what the response check refuses
    struct Case {
        const char* label;
        const Response& response;  // playing when it happens
        float bad;                 // one input sample, or 0 for none
        bool during_a_fade;
    } cases[] = {
        {"an infinite input sample", Short(), inf, false},
        {"an input sample that is not a number", Short(), std::nanf(""), false},
        {"a response too loud for a finite input", loud, 0.0f, false},
        {"an infinite input sample during a crossfade", Short(), inf, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const uint32_t q = kGuardQuantum;
        Processor p(kRate);
        if (c.during_a_fade) {
            p.Publish(ProgramOf(FlatResponse(kRate, 1, 16, 0.5f), 3));
            Player warm(p);
            warm.Play(4 * q, One);
        }
        p.Publish(ProgramOf(c.response, 4));
        Player player(p);
        const size_t bad_at = (c.during_a_fade ? 1 : 8) * q + 10;
        // The input of one second in which the loud response's output went
        // to infinity: a constant 1.
        const auto signal = [&](int, size_t at) { return at == bad_at && c.bad != 0.0f ? c.bad : 1.0f; };
        const AudioThreadEvents before = CountedAudioThreadEvents();
        player.as_audio_thread = true;
        player.Play(16 * q, signal);
        player.as_audio_thread = false;
        EXPECT_EQ(CountedAudioThreadEvents(), before) << Show(CountedAudioThreadEvents());
        EXPECT_TRUE(AllFinite(player.output[0]) && AllFinite(player.output[1]));
        EXPECT_GE(p.nonfinite_quanta(), 1u);
        EXPECT_EQ(p.shown_handle(), 4) << "the program being reset is still the one shown";
        // From the quantum that went wrong on: silence, not the dry input.
        const size_t silent_from = c.bad != 0.0f ? bad_at / q * q : 0;
        if (c.bad == 0.0f) {
            EXPECT_EQ(p.nonfinite_quanta(), 1u) << "silenced once, then out of play";
        }
        for (size_t i = silent_from + (c.bad == 0.0f ? q : 0); i < player.output[0].size(); ++i)
            ASSERT_EQ(player.output[0][i], 0.0f) << "frame " << i;

        // The service thread's turn: a newer program wins over the one it
        // resets (the loud response is replaced, as a delivery would).
        if (c.bad == 0.0f) p.Publish(ProgramOf(Short(), 5));
        p.Collect();
        const size_t restored = player.at();
        player.Play(8 * q, One);
        EXPECT_TRUE(AllFinite(player.output[0]));
        EXPECT_EQ(p.shown_handle(), c.bad == 0.0f ? 5 : 4);
        // It fades in from silence, and its history no longer holds the bad
        // sample: the constant input settles at its level.
        EXPECT_EQ(player.output[0][restored], 0.0f);
        EXPECT_NEAR(player.output[0].back(), Level(Short(), 1.0f), 1e-5);
        EXPECT_FALSE(p.has_pending());
    }
}

TEST(Processor, DenormalsAreFlushedWhileItRunsAndTheCallersModeIsRestored) {
    if (!DenormalsFlushed::kSupported) GTEST_SKIP() << "no flush-to-zero mode is known for this processor";
    const auto product = [] {
        volatile float tiny = 1e-40f;  // below the smallest normal float
        volatile float one = 1.0f;
        return tiny * one;
    };
    ASSERT_NE(product(), 0.0f);
    {
        const DenormalsFlushed outer;
        EXPECT_EQ(product(), 0.0f);
        { const DenormalsFlushed inner; }
        EXPECT_EQ(product(), 0.0f) << "the inner scope restored the outer one's mode";
    }
    EXPECT_NE(product(), 0.0f);

    // Bypassed, the dry signal is mixed in sample by sample: a denormal
    // input is read as zero.
    Processor p(kRate);
    Player player(p);
    player.enabled = false;
    player.Play(1024, [](int, size_t) { return 1e-40f; });
    for (float v : player.output[0]) ASSERT_EQ(v, 0.0f);
    EXPECT_NE(product(), 0.0f);
}

}  // namespace
}  // namespace zc::engine::test
