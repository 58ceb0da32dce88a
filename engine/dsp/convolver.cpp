// SPDX-License-Identifier: MIT
#include "dsp/convolver.h"

#include <algorithm>
#include <cstring>

namespace zc::engine {

namespace {

// Blocks in a row that must ask for another head before it is taken up: a
// head taken up costs its input spectra once, so a stray block changes
// nothing.
constexpr uint32_t kAskedBlocks = 4;
// A tail stage of more partitions than this costs more in products than a
// stage of partitions four times longer costs in transforms.
constexpr size_t kTailCount = 24;

uint32_t PowerOfTwoAtLeast(size_t n) {
    uint32_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

void Clear(Floats& f) {
    if (f.size()) std::memset(f.data(), 0, f.size() * sizeof(float));
}

}  // namespace

// One uniformly partitioned stage: `count` partitions of `partition` taps
// from tap `start`, transformed at twice the partition.
struct Convolver::Stage {
    uint32_t partition, start, count;
    const Fft* fft;
    size_t spectrum;              // floats per spectrum
    std::vector<Floats> filters;  // per filter: count spectra
    uint32_t newest = 0;          // the input spectra's ring's newest slot
    // The tail's alone: per input, the last count input spectra; the last
    // two partitions of input, then their output; the sum of products.
    Floats inputs[2];
    Floats time, sum;

    Stage(const Response& response, uint32_t partition_, uint32_t start_, uint32_t count_, Floats& scratch)
        : partition(partition_),
          start(start_),
          count(count_),
          fft(&Fft::Of(2 * partition_)),
          spectrum(2 * fft->stride()) {
        // Each partition's spectrum, scaled by the inverse transform's 1 / size.
        const float scale = 1.0f / static_cast<float>(2 * partition);
        const size_t frames = response.frames();
        Floats zone(2 * partition);
        for (const std::vector<float>& taps : response.channels) {
            filters.emplace_back(count * spectrum);
            for (uint32_t i = 0; i < count; ++i) {
                std::fill_n(zone.data(), 2 * partition, 0.0f);
                const size_t from = start + size_t{i} * partition;
                const size_t n = std::min<size_t>(partition, frames - std::min(frames, from));
                for (size_t k = 0; k < n; ++k) zone[k] = taps[from + k] * scale;
                fft->Forward(zone.data(), filters.back().data() + i * spectrum, scratch.data());
            }
        }
    }

    // Where, in a ring of `count` spectra, the input spectrum `age` partitions old is.
    size_t Slot(uint32_t age) const { return ((newest + count - age) % count) * spectrum; }
};

Convolver::~Convolver() = default;

std::unique_ptr<Convolver> Convolver::Create(const Response& response, std::string* why) {
    const size_t frames = response.frames();
    if (frames == 0 || frames > kMaxResponseFrames || response.channel_count() != static_cast<int>(response.routing)) {
        *why = "the response cannot be convolved (" + Describe(response) + ")";
        return nullptr;
    }
    std::unique_ptr<Convolver> c(new Convolver);
    c->frames_ = frames;
    c->filters_ = response.channel_count();
    switch (response.routing) {
        case Routing::kMono: c->paths_ = {{0, 0, 0}, {1, 1, 0}}; break;
        case Routing::kStereo: c->paths_ = {{0, 0, 0}, {1, 1, 1}}; break;
        case Routing::kTrueStereo: c->paths_ = {{0, 0, 0}, {0, 1, 1}, {1, 0, 2}, {1, 1, 3}}; break;
    }
    struct Cut {
        uint32_t partition, start, count;
    };
    // The heads, each of one partition over the same taps; none longer than
    // needed to hold them all in one.
    const uint32_t head_frames = static_cast<uint32_t>(std::min<size_t>(frames, kHeadFrames));
    std::vector<Cut> heads, tail;
    for (uint32_t p = kHeadPartition; p <= kLargestHead && (p == kHeadPartition || p / 2 < head_frames); p *= 2)
        heads.push_back({p, 0, (head_frames + p - 1) / p});
    // The tail: partitions of kHeadFrames from there, and once they would be
    // too many, three of them and then partitions four times longer, each
    // stage starting exactly one of its partitions in.
    uint32_t partition = kHeadFrames;
    for (size_t covered = head_frames; covered < frames;) {
        const size_t left = (frames - covered + partition - 1) / partition;
        const size_t count = partition == kMaxPartition || left <= kTailCount ? left : 3;
        tail.push_back({partition, static_cast<uint32_t>(covered), static_cast<uint32_t>(count)});
        covered += count * partition;
        if (partition < kMaxPartition) partition *= 4;
    }
    const uint32_t longest_head = heads.back().partition;
    const uint32_t longest = tail.empty() ? longest_head : tail.back().partition;
    c->bins_ = Floats(Fft::Of(2 * longest).scratch());

    size_t history = 0;
    for (const Cut& cut : heads) {
        c->heads_.push_back(std::make_unique<Stage>(response, cut.partition, cut.start, cut.count, c->bins_));
        history = std::max(history, cut.count * c->heads_.back()->spectrum);
    }
    uint32_t furthest = 0, most = heads.front().count;
    for (const Cut& cut : tail) {
        most = std::max(most, cut.count);
        c->tail_.push_back(std::make_unique<Stage>(response, cut.partition, cut.start, cut.count, c->bins_));
        Stage& stage = *c->tail_.back();
        for (Floats& inputs : stage.inputs) inputs = Floats(cut.count * stage.spectrum);
        stage.time = Floats(2 * cut.partition);
        stage.sum = Floats(stage.spectrum);
        furthest = std::max(furthest, cut.start + cut.partition);
    }

    for (int side = 0; side < 2; ++side) {
        c->current_[side] = Floats(2 * longest_head);
        c->history_[side] = Floats(history);
        c->older_[side] = Floats(2 * longest_head);
    }
    // Each output side has at most two paths.
    c->pair_inputs_.resize(2 * size_t{most});
    c->pair_filters_.resize(2 * size_t{most});
    c->head_out_ = Floats(2 * longest_head);
    c->head_sum_ = Floats(2 * longest_head);
    // The input a head taken up needs (its partitions and the one before),
    // and the two partitions a tail stage transforms.
    const uint32_t in = PowerOfTwoAtLeast(std::max<size_t>(head_frames + longest_head, 2 * size_t{longest}));
    for (int side = 0; side < 2; ++side) c->input_ring_[side] = Floats(in);
    c->input_mask_ = in - 1;
    if (!c->tail_.empty()) {
        const uint32_t out = PowerOfTwoAtLeast(furthest + longest_head);
        for (int side = 0; side < 2; ++side) c->output_ring_[side] = Floats(out);
        c->output_mask_ = out - 1;
    }
    return c;
}

std::vector<uint32_t> Convolver::partitions() const {
    std::vector<uint32_t> p(heads_[head_]->count, heads_[head_]->partition);
    for (const auto& stage : tail_) p.insert(p.end(), stage->count, stage->partition);
    return p;
}

void Convolver::Reset() {
    for (int side = 0; side < 2; ++side)
        for (Floats* f : {&history_[side], &older_[side], &input_ring_[side], &output_ring_[side]}) Clear(*f);
    for (auto& stage : tail_) {
        for (Floats& inputs : stage->inputs) Clear(inputs);
        stage->newest = 0;
    }
    heads_[head_]->newest = 0;
    position_ = 0;
    head_fill_ = 0;
    asked_ = 0;
}

void Convolver::ReadInput(int side, uint64_t from, uint32_t count, float* to) const {
    const uint32_t at = static_cast<uint32_t>(from) & input_mask_;
    const uint32_t first = std::min(count, input_mask_ + 1 - at);
    std::memcpy(to, input_ring_[side].data() + at, first * sizeof(float));
    std::memcpy(to + first, input_ring_[side].data(), (count - first) * sizeof(float));
}

size_t Convolver::HeadFor(uint32_t frames) const {
    size_t wanted = 0;
    for (size_t h = 1; h < heads_.size(); ++h)
        if (((position_ | frames) & (heads_[h]->partition - 1)) == 0) wanted = h;
    return wanted;
}

void Convolver::Process(const float* const in[2], float* const out[2], uint32_t frames) {
    const size_t wanted = HeadFor(frames);
    if (wanted == head_) {
        asked_ = 0;
    } else if (asked_ > 0 && wanted == asked_for_) {
        ++asked_;
    } else {
        asked_for_ = wanted;
        asked_ = 1;
    }
    // Taken up on a partition's boundary of its own: the head before it
    // leaves nothing behind, the new one's state is rebuilt from the input.
    const bool change = asked_ >= kAskedBlocks;
    const uint32_t next = heads_[asked_for_]->partition;

    const bool tail = !tail_.empty();
    uint32_t done = 0;
    while (done < frames) {
        if (change && asked_ && (position_ & (next - 1)) == 0) UseHead(asked_for_);
        const Stage& head = *heads_[head_];
        const uint32_t p = head.partition;
        uint32_t n = std::min(frames - done, p - head_fill_);
        if (change && asked_) n = std::min(n, next - static_cast<uint32_t>(position_ & (next - 1)));
        Hear(in, done, n);
        TransformWindow(n);
        for (int side = 0; side < 2; ++side) {
            // The older partitions' sum, plus the window so far times the first.
            size_t count = 0;
            for (const Path& path : paths_) {
                if (path.out != side) continue;
                pair_inputs_[count] = current_[path.in].data();
                pair_filters_[count++] = head.filters[path.filter].data();
            }
            MultiplySum(head_sum_.data(), older_[side].data(), pair_inputs_.data(), pair_filters_.data(), count,
                        head.fft->stride());
            head.fft->Inverse(head_sum_.data(), head_out_.data(), bins_.data());
            float* to = out[side] + done;
            std::memcpy(to, head_out_.data() + p + head_fill_, n * sizeof(float));
            if (tail) {
                float* ring = output_ring_[side].data();
                for (uint32_t i = 0; i < n; ++i) {
                    float& v = ring[(position_ + i) & output_mask_];
                    to[i] += v;
                    v = 0.0f;
                }
            }
        }
        head_fill_ += n;
        position_ += n;
        done += n;
        if (head_fill_ == p) CompletePartition(true);
    }
}

void Convolver::Feed(const float* const in[2], uint32_t frames) {
    const bool tail = !tail_.empty();
    bool completed = false;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t p = heads_[head_]->partition;
        const uint32_t n = std::min(frames - done, p - head_fill_);
        Hear(in, done, n);
        if (tail) {
            // The tail's output for these frames, which nothing will hear.
            for (int side = 0; side < 2; ++side)
                for (uint32_t i = 0; i < n; ++i) output_ring_[side][(position_ + i) & output_mask_] = 0.0f;
        }
        const bool complete = head_fill_ + n == p;
        if (complete) TransformWindow(n);
        head_fill_ += n;
        position_ += n;
        done += n;
        // The older partitions' sum only for the partition after the last.
        if (complete) CompletePartition(false), completed = true;
    }
    if (completed) SumOlder();
}

void Convolver::Hear(const float* const in[2], uint32_t offset, uint32_t n) {
    for (int side = 0; side < 2; ++side) {
        const uint32_t at = static_cast<uint32_t>(position_) & input_mask_;
        const uint32_t first = std::min(n, input_mask_ + 1 - at);
        std::memcpy(input_ring_[side].data() + at, in[side] + offset, first * sizeof(float));
        std::memcpy(input_ring_[side].data(), in[side] + offset + first, (n - first) * sizeof(float));
    }
}

void Convolver::TransformWindow(uint32_t n) {
    const Stage& head = *heads_[head_];
    const uint32_t p = head.partition;
    for (int side = 0; side < 2; ++side) {
        // The last partition and this one so far, the rest zeros.
        float* window = head_out_.data();
        const uint32_t heard = p + head_fill_ + n;
        ReadInput(side, position_ + n - heard, heard, window);
        std::memset(window + heard, 0, (2 * p - heard) * sizeof(float));
        head.fft->Forward(window, current_[side].data(), bins_.data());
    }
}

void Convolver::UseHead(size_t h) {
    head_ = h;
    head_fill_ = 0;
    asked_ = 0;
    Stage& head = *heads_[h];
    const uint32_t p = head.partition;
    // The input spectra of its partitions heard so far, as if it had played
    // all along: each of the last partition before and its own.
    head.newest = 0;
    for (int side = 0; side < 2; ++side) {
        Clear(history_[side]);
        for (uint32_t age = 0; age + 1 < head.count; ++age) {
            ReadInput(side, position_ - size_t{age + 2} * p, 2 * p, head_out_.data());
            head.fft->Forward(head_out_.data(), history_[side].data() + head.Slot(age), bins_.data());
        }
    }
    SumOlder();
}

void Convolver::CompletePartition(bool sum_older) {
    Stage& head = *heads_[head_];
    head.newest = (head.newest + 1) % head.count;
    for (int side = 0; side < 2; ++side)
        std::memcpy(history_[side].data() + head.Slot(0), current_[side].data(), head.spectrum * sizeof(float));
    if (sum_older) SumOlder();
    head_fill_ = 0;
    for (auto& stage : tail_)
        if ((position_ & (stage->partition - 1)) == 0) RunStage(*stage);
}

void Convolver::SumOlder() {
    // For the next partition: every partition but the first, against the
    // input spectra it will meet.
    const Stage& head = *heads_[head_];
    for (int side = 0; side < 2; ++side) Sum(head, history_, 1, side, older_[side].data());
}

void Convolver::Sum(const Stage& stage, const Floats inputs[2], uint32_t first, int side, float* y) {
    size_t count = 0;
    for (const Path& path : paths_) {
        if (path.out != side) continue;
        // The newest input spectrum, then older and older, around the ring.
        for (uint32_t i = first, slot = stage.newest; i < stage.count; ++i, slot = slot ? slot - 1 : stage.count - 1) {
            pair_inputs_[count] = inputs[path.in].data() + slot * stage.spectrum;
            pair_filters_[count++] = stage.filters[path.filter].data() + i * stage.spectrum;
        }
    }
    MultiplySum(y, nullptr, pair_inputs_.data(), pair_filters_.data(), count, stage.fft->stride());
}

void Convolver::RunStage(Stage& stage) {
    const uint32_t p = stage.partition;
    // The last two partitions of input, transformed.
    stage.newest = (stage.newest + 1) % stage.count;
    for (int side = 0; side < 2; ++side) {
        ReadInput(side, position_ - 2 * p, 2 * p, stage.time.data());
        stage.fft->Forward(stage.time.data(), stage.inputs[side].data() + stage.Slot(0), bins_.data());
    }
    for (int side = 0; side < 2; ++side) {
        Sum(stage, stage.inputs, 0, side, stage.sum.data());
        stage.fft->Inverse(stage.sum.data(), stage.time.data(), bins_.data());
        // Its second half is the output from `start` - `partition` frames on.
        float* ring = output_ring_[side].data();
        const uint64_t at = position_ + stage.start - p;
        for (uint32_t i = 0; i < p; ++i) ring[(at + i) & output_mask_] += stage.time[p + i];
    }
}

}  // namespace zc::engine
