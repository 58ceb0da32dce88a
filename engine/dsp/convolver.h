// SPDX-License-Identifier: MIT
// A stereo convolver with no latency for blocks of any length, built off the
// audio thread and run on it.
//
// The response is cut into partitions that grow along it: the first taps in
// partitions of kHeadPartition frames, then stages of partitions four times
// longer, each stage starting at least one of its partitions into the
// response, so that its output for the next partition can be computed the
// moment the partition of input before it is complete (uniformly
// partitioned overlap-save in each stage). The head is computed for every
// block as it comes, however short, from its partial partition (overlap-add
// of the partition so far), so the output of a block depends only on the
// input up to its last frame: the convolver adds no latency at any block
// length, and blocks may change length from one call to the next.
//
// Everything runs within Process(), on the caller's thread: no thread of its
// own, nothing to wake, nothing to wait for, the same output in real time as
// offline. Process() never allocates, locks or waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsp/fft.h"
#include "dsp/response.h"

namespace zc::engine {

constexpr uint32_t kHeadPartition = 256;
constexpr uint32_t kMaxPartition = 4096;

class Convolver {
public:
    // Null with the reason when the response cannot be convolved.
    static std::unique_ptr<Convolver> Create(const Response& response, std::string* why);
    ~Convolver();
    Convolver(const Convolver&) = delete;
    Convolver& operator=(const Convolver&) = delete;

    // Any number of frames; in and out may not overlap.
    void Process(const float* const in[2], float* const out[2], uint32_t frames);
    // Forgets every input heard.
    void Reset();

    size_t frames() const { return frames_; }
    // Partition lengths, head first: for tests and the benchmark.
    std::vector<uint32_t> partitions() const;

private:
    struct Stage;
    struct Path {
        int in, out, filter;
    };

    Convolver() = default;
    void CompleteHead();
    void RunStage(Stage& stage);

    size_t frames_ = 0;
    std::vector<Path> paths_;
    int filters_ = 0;
    std::vector<std::unique_ptr<Stage>> stages_;  // the head first
    uint64_t position_ = 0;                       // frames processed
    uint32_t head_fill_ = 0;                      // frames of the head's current partition

    // Input history for the stages after the head, and their output ahead
    // of the head's: rings of power-of-two lengths.
    Floats input_ring_[2];
    uint32_t input_mask_ = 0;
    Floats output_ring_[2];
    uint32_t output_mask_ = 0;
};

}  // namespace zc::engine
