// SPDX-License-Identifier: MIT
#include "dsp/convolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio_thread_guard.h"
#include "responses.h"

namespace zc::engine::test {
namespace {

// Index 0 is left and 1 is right, each as long as the input.
struct Output {
    std::vector<float> side[2];
};

// Runs `in` through the convolver in blocks cycling through `blocks`.
Output RunBlocks(Convolver& c, const std::vector<float> in[2], const std::vector<uint32_t>& blocks) {
    Output out;
    const size_t frames = in[0].size();
    // A value far outside the signal, so that a frame Process leaves unwritten shows up as a huge
    // error.
    for (int side = 0; side < 2; ++side) out.side[side].assign(frames, 999.0f);
    size_t done = 0, b = 0;
    while (done < frames) {
        // The last block is cut to what is left. The cycle 37, 256, 1, 1000, 64, 4095 adds up to
        // 5453 frames; eleven rounds make 59983 of 60000, so the next block is 17 frames instead
        // of 37.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blocks[b++ % blocks.size()], frames - done));
        const float* const from[2] = {in[0].data() + done, in[1].data() + done};
        float* const to[2] = {out.side[0].data() + done, out.side[1].data() + done};
        c.Process(from, to, n);
        done += n;
    }
    return out;
}

// The convolution of each input side with the paths from it, summed per
// output side, the plain way.
std::vector<float> Direct(const Response& r, const std::vector<float> in[2], int to) {
    // The result is as long as the input, and the tail that would ring on after it is dropped,
    // just as in RunBlocks.
    const size_t frames = in[0].size();
    // Summed in double, so that the reference adds next to no rounding of its own to the error
    // measured.
    std::vector<double> sum(frames, 0.0);
    for (int from = 0; from < 2; ++from) {
        const std::vector<float> h = Path(r, from, to);
        for (size_t i = 0; i < frames; ++i) {
            // Silent samples add nothing; skipping them makes an impulse cost one pass over the
            // response.
            if (in[from][i] == 0.0f) continue;
            for (size_t k = 0; k < h.size() && i + k < frames; ++k) sum[i + k] += double{in[from][i]} * h[k];
        }
    }
    return std::vector<float>(sum.begin(), sum.end());
}

// A failed Create is reported here with its reason, but a helper that returns a value cannot stop
// the test, so each caller that uses the result asserts it first.
std::unique_ptr<Convolver> Make(const Response& r) {
    std::string why;
    auto c = Convolver::Create(r, &why);
    EXPECT_TRUE(c) << why;
    return c;
}

TEST(Convolver, AnImpulseComesOutAsTheResponseWithNoDelayWhateverTheBlocks) {
    struct Case {
        int channels;
        size_t frames;
        std::vector<uint32_t> blocks;
    } cases[] = {
        {1, 1, {64}},          {1, 100, {1}},          {2, 4096, {32}},         {4, 4096, {1024}},
        {2, 65536, {256}},     {4, 65536, {100, 7, 513}}, {1, 200000, {8192}},  {2, 5000, {64, 32, 4096, 1}},
        {4, 300, {63, 65}},    {2, 70000, {2048, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channel(s), " + std::to_string(c.frames) + " frames, first block " +
                     std::to_string(c.blocks[0]));
        const Response r = MakeResponse(48000, c.channels, c.frames, c.frames);
        auto convolver = Make(r);
        ASSERT_TRUE(convolver);
        // Left at 0, right later at an odd offset.
        const size_t right_at = c.frames + 3 * 64 + 5;
        // The right impulse starts after the left response has ended, so the two never overlap.
        // For 300 frames it stands at 497 and its response ends at 796; the total is 897, which
        // leaves 100 frames that must be silent.
        const size_t total = right_at + c.frames + 100;
        std::vector<float> in[2] = {std::vector<float>(total, 0.0f), std::vector<float>(total, 0.0f)};
        in[0][0] = 1.0f;
        in[1][right_at] = 1.0f;
        const Output out = RunBlocks(*convolver, in, c.blocks);
        for (int to = 0; to < 2; ++to) {
            // Zero wherever no response is due, so the comparison also catches sound that comes
            // early, late or between the two.
            std::vector<float> expected(total, 0.0f);
            const std::vector<float> from_left = Path(r, 0, to), from_right = Path(r, 1, to);
            for (size_t i = 0; i < r.frames(); ++i) {
                expected[i] += from_left[i];
                expected[right_at + i] += from_right[i];
            }
            EXPECT_LE(MaxError(out.side[to], expected), 1e-6) << "output side " << to;
        }
    }
}

TEST(Convolver, NoiseComesOutAsItsDirectConvolution) {
    // Every stage and the rings' wrap-arounds, with blocks that change
    // length and cross partition boundaries anywhere.
    const Response r = MakeResponse(48000, 4, 9000, 3);
    auto convolver = Make(r);
    ASSERT_TRUE(convolver);
    std::vector<float> in[2];
    // A fixed seed gives the same noise on every run. The state carries over from left to right,
    // so the two sides differ.
    uint64_t state = 7;
    for (int side = 0; side < 2; ++side) {
        in[side].resize(60000);
        for (float& v : in[side]) {
            // The multiplication is meant to overflow: unsigned arithmetic wraps modulo 2^64.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The shift keeps the top 53 bits, which a double holds exactly; scaled by 2^-53 and
            // shifted down, they lie between -0.5 and 0.5.
            v = static_cast<float>(static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5);
        }
    }
    const Output out = RunBlocks(*convolver, in, {37, 256, 1, 1000, 64, 4095});
    for (int to = 0; to < 2; ++to) EXPECT_LE(MaxError(out.side[to], Direct(r, in, to)), 2e-5) << "output side " << to;
}

TEST(Convolver, TheHeadFollowsTheBlocksAndTheOutputStaysExact) {
    // Runs of blocks of one length, and the head's partition after each: a
    // longer head only for blocks long and aligned to it, a stray block
    // changing nothing.
    struct Phase {
        // The length of a block, how many of them run, and the head's partition expected after the
        // last. The position carries over between phases, so their order matters: the first four
        // add up to 17664 frames, 256 past a multiple of 1024, and the twelve blocks of 1024 that
        // follow leave the head at 256. Three blocks of 256 then restore the alignment, and the
        // next run of 1024 gets its long head.
        uint32_t block, blocks, head;
    } phases[] = {
        {256, 12, 256},  {1024, 12, 1024}, {256, 3, 1024},  {256, 6, 256},    {1024, 12, 256}, {256, 3, 256},
        {1024, 12, 1024}, {512, 12, 512},  {100, 1, 512},   {100, 30, 256},   {100, 4, 256},   {596, 1, 256},
        {4096, 6, 1024}, {32, 100, 256},   {1024, 2, 256},  {896, 1, 256},    {1024, 10, 1024},
    };
    for (size_t frames : {size_t{300}, size_t{700}, size_t{5000}, size_t{20000}}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        const Response r = MakeResponse(48000, 2, frames, frames + 1);
        auto convolver = Make(r);
        ASSERT_TRUE(convolver);
        size_t total = 0;
        for (const Phase& phase : phases) total += size_t{phase.block} * phase.blocks;
        std::vector<float> in[2], out[2];
        uint64_t state = 11;
        for (int side = 0; side < 2; ++side) {
            in[side].resize(total);
            out[side].assign(total, 999.0f);
            for (float& v : in[side]) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                v = static_cast<float>(static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5);
            }
        }
        size_t done = 0;
        // One convolver runs through all phases without a reset, so every change of head happens
        // in the middle of the sound.
        for (const Phase& phase : phases) {
            for (uint32_t b = 0; b < phase.blocks; ++b, done += phase.block) {
                const float* const from[2] = {in[0].data() + done, in[1].data() + done};
                float* const to[2] = {out[0].data() + done, out[1].data() + done};
                convolver->Process(from, to, phase.block);
            }
            // A short response has no head longer than it.
            EXPECT_EQ(convolver->partitions().front(), std::min<uint32_t>(phase.head, frames <= 512 ? 512 : 1024))
                << "after " << phase.blocks << " blocks of " << phase.block << " at frame " << done;
        }
        // Compared over the whole run, so a click or gap at any change of head fails here.
        for (int to = 0; to < 2; ++to) EXPECT_LE(MaxError(out[to], Direct(r, in, to)), 2e-5) << "output side " << to;
    }
}

TEST(Convolver, InputFedGoesOnAsIfItHadBeenProcessed) {
    // Fed in pieces that end anywhere in a partition, then processed in
    // blocks: what comes out is the convolution of all of it, the head's
    // partition left as it was.
    struct Case {
        size_t frames;
        std::vector<uint32_t> pieces, blocks;
        // The head expected after feeding; 1024 also makes the test lengthen the head beforehand.
        uint32_t head;
    } cases[] = {
        {300, {4096}, {256}, 256},
        {5000, {100, 4096, 7}, {1024}, 1024},
        {20000, {1000, 4095}, {1024, 1024, 1024, 1024, 300, 64}, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames");
        const Response r = MakeResponse(48000, 4, c.frames, c.frames + 2);
        auto convolver = Make(r);
        ASSERT_TRUE(convolver);
        // More input than the response is long, ending inside a partition: for 300 frames, 4729
        // are fed, which is 18 partitions of 256 and 121 frames.
        const size_t fed = c.frames + 4096 + 333, total = fed + 6000;
        std::vector<float> in[2];
        uint64_t state = 5;
        for (int side = 0; side < 2; ++side) {
            in[side].resize(total);
            for (float& v : in[side]) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                v = static_cast<float>(static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5);
            }
        }
        // Blocks of 1024 are what lengthens the head; the output is thrown away.
        if (c.head == 1024) RunBlocks(*convolver, in, {1024, 1024, 1024, 1024});
        // The input starts again from frame 0 below, so nothing of the run above may remain, or
        // the reference would not match. The longer head has to survive this.
        convolver->Reset();
        for (size_t done = 0, p = 0; done < fed; ++p) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(c.pieces[p % c.pieces.size()], fed - done));
            const float* const from[2] = {in[0].data() + done, in[1].data() + done};
            convolver->Feed(from, n);
            done += n;
        }
        // Even pieces of 4096 frames must not lengthen the head, as Feed is not a run of blocks to
        // be played.
        EXPECT_EQ(convolver->partitions().front(), c.head);
        const std::vector<float> rest[2] = {std::vector<float>(in[0].begin() + static_cast<ptrdiff_t>(fed), in[0].end()),
                                            std::vector<float>(in[1].begin() + static_cast<ptrdiff_t>(fed), in[1].end())};
        const Output out = RunBlocks(*convolver, rest, c.blocks);
        for (int to = 0; to < 2; ++to) {
            // The reference convolves the whole input and then drops the fed part. What is left
            // begins with the tail of the fed input, so the comparison fails if Feed lost any of
            // it.
            const std::vector<float> all = Direct(r, in, to);
            EXPECT_LE(MaxError(out.side[to], std::vector<float>(all.begin() + static_cast<ptrdiff_t>(fed), all.end())),
                      2e-5)
                << "output side " << to;
        }
    }
}

TEST(Convolver, EachStageStartsAtLeastOneOfItsPartitionsIntoTheResponse) {
    // What lets a stage's output for its next partition be ready as soon as
    // the partition of input before it is complete, and the head's the only
    // one computed for every block.
    for (size_t frames : {1u, 64u, 65u, 256u, 257u, 1024u, 1025u, 4096u, 4097u, 65536u, 1000000u}) {
        SCOPED_TRACE(frames);
        auto convolver = Make(MakeResponse(48000, 1, frames, 1));
        ASSERT_TRUE(convolver);
        const std::vector<uint32_t> p = convolver->partitions();
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.front(), kHeadPartition);
        // Where partition i begins in the response: the sum of the lengths before it.
        size_t start = 0;
        for (size_t i = 0; i < p.size(); ++i) {
            // A change of length marks the start of a new stage. A stage of 1024 behind a head of
            // 256, for example, needs at least four head partitions before it.
            if (i > 0 && p[i] != p[i - 1]) {
                EXPECT_GE(start, p[i]) << "partition " << i;
            }
            EXPECT_LE(p[i], kMaxPartition);
            start += p[i];
        }
        // The partitions cover the response, and none lies wholly past its end. For 257 frames,
        // two partitions of 256 make 512, and the 255 spare frames are fewer than the last
        // partition.
        EXPECT_GE(start, frames);
        EXPECT_LT(start - frames, p.back());
    }
}

TEST(Convolver, ResetForgetsWhatWasHeard) {
    const Response r = MakeResponse(48000, 2, 20000, 4);
    auto convolver = Make(r);
    ASSERT_TRUE(convolver);
    std::vector<float> noise[2] = {std::vector<float>(30000, 0.3f), std::vector<float>(30000, -0.2f)};
    // Longer than the response and ending 48 frames into a partition of 256, so Reset meets both a
    // full history and a partition begun.
    RunBlocks(*convolver, noise, {333});
    convolver->Reset();
    std::vector<float> in[2] = {std::vector<float>(24576, 0.0f), std::vector<float>(24576, 0.0f)};
    in[0][5] = 1.0f;
    const Output out = RunBlocks(*convolver, in, {256});
    EXPECT_LE(MaxError(out.side[0], Direct(r, in, 0)), 1e-6);
    // The tolerance is zero: this impulse has no path to the right, so any sound there is left
    // over from before the reset.
    EXPECT_LE(MaxError(out.side[1], std::vector<float>(24576, 0.0f)), 0.0);
}

TEST(Convolver, ProcessNeverAllocatesLocksOrWaits) {
    const Response r = MakeResponse(48000, 4, 100000, 5);
    auto convolver = Make(r);
    ASSERT_TRUE(convolver);
    // All buffers exist before the scope opens, so that only Process can add to the counts.
    std::vector<float> in(8192, 0.25f), out[2] = {std::vector<float>(8192), std::vector<float>(8192)};
    const float* const from[2] = {in.data(), in.data()};
    float* const to[2] = {out[0].data(), out[1].data()};
    const AudioThreadEvents before = CountedAudioThreadEvents();
    {
        AudioThreadScope audio;
        // The lengths go up and down, with 100 and 1 among them to shift later blocks off the
        // partition boundaries. The braced list is a plain array and allocates nothing.
        for (uint32_t n : {32u, 64u, 8192u, 100u, 1u, 4096u, 256u, 1024u, 8192u, 8192u, 8192u})
            for (int i = 0; i < 20; ++i) convolver->Process(from, to, n);
    }
    // Compares both counts; in sanitizer builds the waits stay at zero, so only allocations are
    // tested there.
    EXPECT_EQ(CountedAudioThreadEvents(), before) << Show(CountedAudioThreadEvents());
}

TEST(Convolver, RefusesWhatItCannotConvolve) {
    Response empty = MakeResponse(48000, 2, 1, 1);
    for (auto& c : empty.channels) c.clear();
    Response mismatched = MakeResponse(48000, 2, 100, 1);
    // Two channels under a routing they do not fit.
    mismatched.routing = Routing::kTrueStereo;
    Response too_long = MakeResponse(48000, 1, 1, 1);
    // One frame over the limit.
    too_long.channels[0].resize(kMaxResponseFrames + 1);
    for (const Response* r : {&empty, &mismatched, &too_long}) {
        // Declared afresh for each response, so a reason left from the one before cannot satisfy
        // the check.
        std::string why;
        EXPECT_FALSE(Convolver::Create(*r, &why));
        EXPECT_NE(why.find("the response cannot be convolved"), std::string::npos) << why;
    }
}

}  // namespace
}  // namespace zc::engine::test
