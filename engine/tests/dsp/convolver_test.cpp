// SPDX-License-Identifier: MIT
#include "dsp/convolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "responses.h"

namespace zc::engine::test {
namespace {

struct Output {
    std::vector<float> side[2];
};

// Runs `frames` (rounded up to whole quanta) through the convolver, an
// impulse on the left at 0 and on the right at `right_at`.
Output Impulses(Convolver& c, size_t frames, size_t right_at, bool sync = true) {
    Output out;
    const uint32_t q = c.quantum();
    for (size_t at = 0; at < frames; at += q) {
        for (int side = 0; side < 2; ++side) std::fill_n(c.input(side), q, 0.0f);
        if (at == 0) c.input(0)[0] = 1.0f;
        if (right_at >= at && right_at < at + q) c.input(1)[right_at - at] = 1.0f;
        c.Process(sync);
        for (int side = 0; side < 2; ++side) out.side[side].insert(out.side[side].end(), c.output(side), c.output(side) + q);
    }
    return out;
}

// What the impulses of Impulses() must give on output side `to`.
std::vector<float> Expected(const Response& r, int to, size_t frames, size_t right_at) {
    std::vector<float> e(frames, 0.0f);
    const std::vector<float> from_left = Path(r, 0, to), from_right = Path(r, 1, to);
    for (size_t i = 0; i < r.frames(); ++i) {
        if (i < frames) e[i] += from_left[i];
        if (right_at + i < frames) e[right_at + i] += from_right[i];
    }
    return e;
}

std::unique_ptr<Convolver> Make(const Response& r, uint32_t quantum,
                                LevelThreads threads = LevelThreads::kRealtimeWhenPermitted) {
    std::string why;
    auto c = Convolver::Create(r, quantum, LogToStderr, &why, threads);
    EXPECT_TRUE(c) << why;
    return c;
}

TEST(Convolver, AnImpulseComesOutAsTheResponse) {
    struct Case {
        int channels;
        size_t frames;
        uint32_t quantum;
    } cases[] = {{1, 1, 64}, {1, 100, 64}, {2, 4096, 256}, {4, 4096, 1024}, {2, 65536, 256}, {4, 65536, 1024}, {1, 200000, 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channel(s), " + std::to_string(c.frames) + " frames, quantum " +
                     std::to_string(c.quantum));
        const Response r = MakeResponse(48000, c.channels, c.frames, c.frames);
        auto convolver = Make(r, c.quantum);
        ASSERT_TRUE(convolver);
        const size_t right_at = c.frames + 3 * c.quantum + 5;
        const size_t total = right_at + c.frames + c.quantum;
        const Output out = Impulses(*convolver, total, right_at);
        for (int to = 0; to < 2; ++to) {
            std::vector<float> got = out.side[to];
            got.resize(total);
            EXPECT_LE(MaxError(got, Expected(r, to, total, right_at)), 1e-6) << "output side " << to;
        }
    }
}

TEST(Convolver, EveryStartIsRightFromTheFirstQuantumAndEveryStopIsQuick) {
    // The level threads must all run before the first cycle, or the output
    // is wrong; and stopping before they run would hang.
    // Ordinary threads start late more often than real-time ones.
    const Response r = MakeResponse(48000, 2, 65536, 9);
    for (LevelThreads threads : {LevelThreads::kOrdinary, LevelThreads::kRealtimeWhenPermitted}) {
        for (int run = 0; run < 20; ++run) {
            SCOPED_TRACE(run);
            auto convolver = Make(r, 1024, threads);
            ASSERT_TRUE(convolver);
            EXPECT_GE(convolver->background_levels(), 1u);
            const Output out = Impulses(*convolver, 8192, 100000);
            EXPECT_LE(MaxError(out.side[0], Expected(r, 0, 8192, 100000)), 1e-6);
        }
        for (int run = 0; run < 20; ++run) Make(r, 256, threads).reset();  // torn down at once
    }
}

TEST(Convolver, RefusesQuantaItCannotRun) {
    const Response r = MakeResponse(48000, 2, 100, 1);
    for (uint32_t q : {0u, 16u, 32u, 100u, 16384u}) {
        std::string why;
        EXPECT_FALSE(Convolver::Create(r, q, LogToStderr, &why)) << q;
        EXPECT_NE(why.find("not a power of two from 64 to 8192"), std::string::npos) << why;
    }
}

TEST(Convolver, RestartForgetsWhatWasHeard) {
    const Response r = MakeResponse(48000, 2, 20000, 4);
    auto convolver = Make(r, 256);
    ASSERT_TRUE(convolver);
    Impulses(*convolver, 1024, 0);
    convolver->Restart();
    const Output out = Impulses(*convolver, 24576, 30000);
    EXPECT_LE(MaxError(out.side[0], Expected(r, 0, 24576, 30000)), 1e-6);
}

TEST(Convolver, LateCyclesNeverStopIt) {
    // The longest response, silent past its first quantum: the background
    // levels compute nothing but zeros, so the output is the first level's
    // alone whether or not they keep up. Quanta pushed through as fast as
    // the loop goes leave them far behind; zita-convolver would stop itself
    // after five late cycles.
    Response r = MakeResponse(48000, 2, kMaxResponseFrames, 2);
    for (auto& h : r.channels) std::fill(h.begin() + 64, h.end(), 0.0f);
    auto convolver = Make(r, 64);
    ASSERT_TRUE(convolver);
    ASSERT_GE(convolver->background_levels(), 3u);
    const std::vector<float> first(r.channels[0].begin(), r.channels[0].begin() + 64);
    const std::vector<float> silence(64, 0.0f);
    // How soon the levels fall behind depends on the machine: quanta go on
    // until they have, then as many again, all with the first level heard.
    int late = 0;
    int until = 4000;
    for (int i = 0; i <= until && i <= 400000; ++i) {
        const bool impulse = i % 100 == 0;
        for (int side = 0; side < 2; ++side) std::fill_n(convolver->input(side), 64, 0.0f);
        if (impulse) convolver->input(0)[0] = 1.0f;
        late += convolver->Process(false);
        if (late <= 5) until = std::max(until, 2 * i);
        const std::vector<float> got(convolver->output(0), convolver->output(0) + 64);
        ASSERT_LE(MaxError(got, impulse ? first : silence), 1e-6) << "quantum " << i;
    }
    EXPECT_GT(late, 5) << "no level fell behind: nothing was shown";
}

}  // namespace
}  // namespace zc::engine::test
