// SPDX-License-Identifier: MIT
// A stereo convolver with no latency for blocks of any length, built off the
// audio thread and run on it.
//
// The first kHeadFrames taps are the head: uniformly partitioned, and
// computed for every block as it comes, however short, from its partial
// partition (overlap-save of the partition so far, the frames still to come
// taken as zeros), so the output of a block depends only on the input up to
// its last frame: the convolver adds no latency at any block length, and
// blocks may change length from one call to the next. The head's partition
// follows the blocks: kHeadPartition frames for short or ragged blocks, up
// to kLargestHead when the blocks have long been that long and aligned to
// it, so that one transform serves a whole block (the spectra of the head's
// filters are kept for each partition, the input's rebuilt from the input
// history when the head changes).
//
// The rest of the response is the tail: stages of longer partitions, each
// starting at least one of its partitions into the response, so that its
// output for the next partition can be computed the moment the partition of
// input before it is complete (uniformly partitioned overlap-save in each
// stage), into a ring the head's output adds.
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

// The head's partitions: the shortest, for blocks of any length, and the longest.
constexpr uint32_t kHeadPartition = 256;
constexpr uint32_t kLargestHead = 1024;
// Taps in the head; the tail's first partition.
constexpr uint32_t kHeadFrames = 4096;
constexpr uint32_t kMaxPartition = 16384;

class Convolver {
public:
    // Null with the reason when the response cannot be convolved.
    static std::unique_ptr<Convolver> Create(const Response& response, std::string* why);
    ~Convolver();
    Convolver(const Convolver&) = delete;
    Convolver& operator=(const Convolver&) = delete;

    // Any number of frames; in and out may not overlap.
    void Process(const float* const in[2], float* const out[2], uint32_t frames);
    // Hears input without putting out what it makes, for a convolver warmed
    // up on what was heard before: the same state as Process() would leave,
    // for the transforms of whole partitions alone; the head stays as it is
    // (the blocks that choose it are the host's).
    void Feed(const float* const in[2], uint32_t frames);
    // Forgets every input heard.
    void Reset();

    size_t frames() const { return frames_; }
    // Partition lengths as the response is cut now, head first: for tests and
    // the benchmark.
    std::vector<uint32_t> partitions() const;

private:
    struct Stage;
    struct Path {
        int in, out, filter;
    };

    Convolver() = default;
    // The head's partition for a block of `frames` from the current position.
    size_t HeadFor(uint32_t frames) const;
    void UseHead(size_t head);
    // Writes the next n frames of input into the ring.
    void Hear(const float* const in[2], uint32_t offset, uint32_t n);
    // The head's window transformed, the last partition and the current one
    // so far.
    void TransformWindow(uint32_t n);
    // The head's partition is complete: its spectrum into the history, the
    // tail stages whose partitions complete with it run.
    void CompletePartition(bool sum_older);
    void SumOlder();
    // y = the products for output `side` of a stage's partitions from
    // `first` on, against its input spectra from the newest on.
    void Sum(const Stage& stage, const Floats inputs[2], uint32_t first, int side, float* y);
    void RunStage(Stage& stage);
    // `count` frames of input from frame `from` on (zeros before the first).
    void ReadInput(int side, uint64_t from, uint32_t count, float* to) const;

    size_t frames_ = 0;
    std::vector<Path> paths_;
    int filters_ = 0;
    // One per head partition, shortest first; each holds its filters' spectra.
    std::vector<std::unique_ptr<Stage>> heads_;
    size_t head_ = 0;  // the one in use
    std::vector<std::unique_ptr<Stage>> tail_;
    uint64_t position_ = 0;  // frames processed
    uint32_t head_fill_ = 0;  // frames of the head's current partition
    // Blocks in a row that asked for another head, and which.
    uint32_t asked_ = 0;
    size_t asked_for_ = 0;

    // Shared by the heads: per input, the spectrum of the last partition
    // and the current one so far (then zeros), and the input spectra of the
    // older partitions; per output, their sum times the filters; the
    // window transformed, then the output.
    Floats current_[2], history_[2], older_[2];
    Floats head_out_, head_sum_;
    Floats bins_;  // the transforms' scratch, for the longest
    // The spectra whose products one sum adds.
    std::vector<const float*> pair_inputs_, pair_filters_;

    // Input history (for the tail, and for a head taken up) and the tail's
    // output ahead of the head's: rings of power-of-two lengths.
    Floats input_ring_[2];
    uint32_t input_mask_ = 0;
    Floats output_ring_[2];
    uint32_t output_mask_ = 0;
};

}  // namespace zc::engine
