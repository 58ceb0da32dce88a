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

std::unique_ptr<Program> ProgramOf(const Response& r, uint32_t quantum, int32_t shown = -1) {
    auto program = std::make_unique<Program>();
    program->shown_handle = shown;
    std::string why;
    program->convolver = Convolver::Create(r, quantum, LogToStderr, &why);
    EXPECT_TRUE(program->convolver) << why;
    return program;
}

std::unique_ptr<Program> PassThrough() { return std::make_unique<Program>(); }

// Feeds a processor and keeps what comes out.
class Player {
public:
    explicit Player(Processor& p) : processor_(p) {}

    // `frames` of the signal in blocks cycling through `blocks`; `before`
    // runs ahead of every block.
    void Play(size_t frames, const std::function<float(int side, size_t at)>& signal, std::vector<uint32_t> blocks = {},
              const std::function<void()>& before = {}) {
        if (blocks.empty()) blocks = {processor_.quantum()};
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
            block.freewheel = freewheel;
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
    bool freewheel = true;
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

TEST(Processor, TheFifoDelaysByOneQuantumWhateverTheBlocks) {
    const Response r = MakeResponse(kRate, 4, 700, 5);
    const std::vector<std::vector<uint32_t>> patterns = {{1}, {7}, {256}, {1000}, {3, 250, 17, 512}};
    for (const auto& blocks : patterns) {
        SCOPED_TRACE("first block " + std::to_string(blocks[0]) + " of " + std::to_string(blocks.size()));
        Processor p({kRate, 256, false});
        EXPECT_EQ(p.latency(), 256u);
        p.Publish(ProgramOf(r, 256, 7));
        Player player(p);
        player.Play(3000, Impulses(0, 1000), blocks);
        EXPECT_EQ(p.shown_handle(), 7);
        for (int to = 0; to < 2; ++to) {
            std::vector<float> expected = Delayed(Path(r, 0, to), 256, 3000);
            const std::vector<float> right = Delayed(Path(r, 1, to), 1256, 3000);
            for (size_t i = 0; i < expected.size(); ++i) expected[i] += right[i];
            EXPECT_LE(MaxError(player.output[to], expected), 1e-6) << "side " << to;
        }
    }
}

TEST(Processor, WholeQuantaPlayWithoutLatency) {
    const Response r = MakeResponse(kRate, 2, 3000, 6);
    Processor p({kRate, 512, true});
    EXPECT_EQ(p.latency(), 0u);
    p.Publish(ProgramOf(r, 512));
    Player player(p);
    player.Play(8192, Impulses(0, 4096), {512, 1024});
    EXPECT_EQ(p.latency(), 0u);
    EXPECT_FALSE(p.fell_back_to_fifo());
    EXPECT_LE(MaxError(player.output[0], Delayed(r.channels[0], 0, 8192)), 1e-6);
    EXPECT_LE(MaxError(player.output[1], Delayed(r.channels[1], 4096, 8192)), 1e-6);
}

TEST(Processor, ABrokenPromiseOfWholeQuantaCostsOneQuantumOfLatencyForGood) {
    const Response r = MakeResponse(kRate, 1, 300, 7);
    Processor p({kRate, 256, true});
    p.Publish(ProgramOf(r, 256));
    Player player(p);
    player.Play(512, Impulses(~size_t{0}, ~size_t{0}));
    player.Play(100, Impulses(~size_t{0}, ~size_t{0}), {100});
    EXPECT_TRUE(p.fell_back_to_fifo());
    EXPECT_EQ(p.latency(), 256u);
    const size_t at = player.at();
    player.Play(2048, Impulses(at + 10, ~size_t{0}), {256, 64});
    const std::vector<float> after(player.output[0].begin() + static_cast<long>(at), player.output[0].end());
    EXPECT_LE(MaxError(after, Delayed(r.channels[0], 10 + 256, after.size())), 1e-6);
}

TEST(Processor, AProgramWaitingIsReplacedByANewerOne) {
    Processor p({kRate, 256, false});
    p.Publish(ProgramOf(FlatResponse(kRate, 1, 4, 0.5f), 256, 3));
    p.Publish(ProgramOf(FlatResponse(kRate, 1, 4, 0.25f), 256, 5));
    Player player(p);
    player.Play(1024, One);
    EXPECT_EQ(p.shown_handle(), 5);
    EXPECT_FLOAT_EQ(player.output[0].back(), 0.25f);
}

TEST(Processor, BeforeAnyProgramAndWithPassThroughTheSoundPassesUnchanged) {
    Processor p({kRate, 128, false});
    Player player(p);
    player.Play(500, Impulses(3, 9), {50});
    p.Publish(PassThrough());
    player.Play(500, Impulses(603, 609), {50});
    EXPECT_EQ(p.shown_handle(), 0);
    std::vector<float> left(1000, 0.0f), right(1000, 0.0f);
    for (size_t at : {3u, 603u}) left[at + 128] = 1.0f;
    for (size_t at : {9u, 609u}) right[at + 128] = 1.0f;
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
    const uint32_t q = 256;
    Processor p({kRate, q, false});
    const uint32_t fade = p.fade_frames();
    EXPECT_EQ(fade, 960u);
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 64, 0.5f), q, 1));
    Player player(p);
    player.Play(2048, One, {100});
    ASSERT_FLOAT_EQ(player.output[0].back(), 0.5f);

    const size_t published = player.at();
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 64, -0.25f), q, 2));
    player.Play(4096, One, {100});
    EXPECT_EQ(p.shown_handle(), 2);
    for (int side = 0; side < 2; ++side) {
        const Transition t = Between(player.output[side], published, player.at(), 0.5f, -0.25f);
        // The fade starts with the next quantum and takes the fade time,
        // plus one quantum of latency.
        EXPECT_LE(t.leaves, published + 2 * q);
        EXPECT_LE(t.arrives - t.leaves, fade + 1);
        EXPECT_LE(t.largest_step, 0.75 * std::numbers::pi / (2 * fade) + 1e-6);
    }
}

TEST(Processor, ANewSwitchWaitsUntilTheOldProgramIsCollected) {
    const uint32_t q = 256;
    Processor p({kRate, q, false});
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 64, 0.5f), q));
    Player player(p);
    player.Play(1024, One);
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 64, -0.25f), q));
    player.Play(4096, One);  // the fade to -0.25 is over; 0.5 waits to be collected
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 64, 0.125f), q));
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
    Processor p({kRate, q, false});
    const uint32_t fade = p.fade_frames();
    p.Publish(ProgramOf(FlatResponse(kRate, 2, 32, 0.5f), q));
    Player player(p);
    player.Play(1024, One);
    const size_t off = player.at();
    player.enabled = false;
    player.Play(4096, One);
    const size_t on = player.at();
    player.enabled = true;
    player.Play(4096, One);
    for (int side = 0; side < 2; ++side) {
        const Transition to_dry = Between(player.output[side], off, on, 0.5f, 1.0f);
        EXPECT_LE(to_dry.arrives, off + q + fade + 1);
        EXPECT_LE(to_dry.largest_step, 0.5 * std::numbers::pi / (2 * fade) + 1e-6);
        const Transition back = Between(player.output[side], on, player.at(), 1.0f, 0.5f);
        EXPECT_LE(back.arrives, on + q + fade + 1);
    }
}

TEST(Processor, RunNeverAllocatesLocksOrWaitsAcrossASwitch) {
    // Real-time runs (no freewheel) through a switch between two long
    // responses, whose background levels run in their own threads.
    const uint32_t q = 256;
    Processor p({kRate, q, false});
    p.Publish(ProgramOf(MakeResponse(kRate, 2, 65536, 1), q, 1));
    Player player(p);
    player.freewheel = false;
    player.Play(4096, One);
    auto next = ProgramOf(MakeResponse(kRate, 4, 65536, 2), q, 2);
    std::vector<float> in(q, 0.25f), out[2] = {std::vector<float>(q), std::vector<float>(q)};
    Processor::Block block;
    block.in[0] = block.in[1] = in.data();
    block.out[0] = out[0].data();
    block.out[1] = out[1].data();
    p.Publish(std::move(next));
    const AudioThreadEvents before = CountedAudioThreadEvents();
    {
        AudioThreadScope audio;
        for (int i = 0; i < 200; ++i) p.Run(block, i % 3 == 0 ? q : 100);
    }
    EXPECT_EQ(CountedAudioThreadEvents(), before) << Show(CountedAudioThreadEvents());
    EXPECT_EQ(p.shown_handle(), 2);
}

// One response short enough to be a single partition at the quantum below,
// so that real-time runs are exact and wait for no background level.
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

TEST(Processor, AQuantumThatComesOutNotFiniteIsSilencedUntilTheServiceThreadHasResetTheConvolver) {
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
        Processor p({kRate, q, true});
        if (c.during_a_fade) {
            p.Publish(ProgramOf(FlatResponse(kRate, 1, 16, 0.5f), q, 3));
            Player warm(p);
            warm.Play(4 * q, One);
        }
        p.Publish(ProgramOf(c.response, q, 4));
        Player player(p);
        player.freewheel = false;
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
        if (c.bad == 0.0f) p.Publish(ProgramOf(Short(), q, 5));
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
    Processor p({kRate, 128, true});
    Player player(p);
    player.enabled = false;
    player.Play(1024, [](int, size_t) { return 1e-40f; });
    for (float v : player.output[0]) ASSERT_EQ(v, 0.0f);
    EXPECT_NE(product(), 0.0f);
}

}  // namespace
}  // namespace zc::engine::test
