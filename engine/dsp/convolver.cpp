// SPDX-License-Identifier: MIT
#include "dsp/convolver.h"

#include <algorithm>
#include <cstring>

namespace zc::engine {

namespace {

uint32_t PowerOfTwoAtLeast(size_t n) {
    uint32_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

void Clear(Floats& f) { std::memset(f.data(), 0, f.size() * sizeof(float)); }

}  // namespace

// One uniformly partitioned stage: `count` partitions of `partition` taps
// from tap `start`, transformed at twice the partition.
struct Convolver::Stage {
    uint32_t partition, start, count;
    const Fft* fft;
    size_t stride;                // floats per half spectrum
    size_t spectrum;              // floats per spectrum
    std::vector<Floats> filters;  // per filter: count spectra
    Floats inputs[2];             // per input: the last count input spectra
    uint32_t newest = 0;          // their ring's newest slot
    Floats time;                  // 2 x partition
    Floats bins;                  // the transforms' interleaved spectrum
    Floats sums[2];               // per output; the head's: its older partitions'
    // The head's alone: the partition of input so far (then zeros), its
    // spectrum, and the second half of the last partition's output.
    Floats block[2], current[2];
    Floats overlap[2];
    Floats head_out, scratch;

    Stage(uint32_t partition_, uint32_t start_, uint32_t count_, int filters_, bool head)
        : partition(partition_), start(start_), count(count_), fft(&Fft::Of(2 * partition_)),
          stride(fft->stride()), spectrum(2 * stride), time(2 * partition_), bins(fft->scratch()) {
        for (int f = 0; f < filters_; ++f) filters.emplace_back(count * spectrum);
        for (int side = 0; side < 2; ++side) {
            inputs[side] = Floats(count * spectrum);
            sums[side] = Floats(spectrum);
            if (head) {
                block[side] = Floats(2 * partition);
                current[side] = Floats(spectrum);
                overlap[side] = Floats(partition);
            }
        }
        if (head) {
            head_out = Floats(2 * partition);
            scratch = Floats(spectrum);
        }
    }

    // Where the input spectrum `age` partitions old is.
    size_t Slot(uint32_t age) const { return ((newest + count - age) % count) * spectrum; }

    void Clear() {
        for (int side = 0; side < 2; ++side)
            for (Floats* f : {&inputs[side], &sums[side], &block[side], &current[side], &overlap[side]})
                if (f->size()) zc::engine::Clear(*f);
        newest = 0;
    }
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

    // The head's four partitions, then stages of three partitions, each four
    // times the last, so that each starts exactly one of its partitions in;
    // the longest partition takes the rest.
    uint32_t partition = kHeadPartition;
    size_t covered = 0;
    while (covered < frames) {
        const bool head = covered == 0;
        const size_t left = (frames - covered + partition - 1) / partition;
        const uint32_t count =
            static_cast<uint32_t>(partition == kMaxPartition ? left : std::min<size_t>(left, head ? 4 : 3));
        auto stage = std::make_unique<Stage>(partition, static_cast<uint32_t>(covered), count, c->filters_, head);
        // Each partition's spectrum, scaled by the inverse transform's 1 / size.
        const float scale = 1.0f / static_cast<float>(2 * partition);
        for (int f = 0; f < c->filters_; ++f) {
            const std::vector<float>& taps = response.channels[f];
            for (uint32_t i = 0; i < count; ++i) {
                std::fill_n(stage->time.data(), 2 * partition, 0.0f);
                const size_t from = covered + size_t{i} * partition;
                const size_t n = std::min<size_t>(partition, frames - std::min(frames, from));
                for (size_t k = 0; k < n; ++k) stage->time[k] = taps[from + k] * scale;
                stage->fft->Forward(stage->time.data(), stage->filters[f].data() + i * stage->spectrum, stage->bins.data());
            }
        }
        covered += size_t{count} * partition;
        c->stages_.push_back(std::move(stage));
        if (partition < kMaxPartition) partition *= 4;
    }

    if (c->stages_.size() > 1) {
        uint32_t longest = 0, furthest = 0;
        for (size_t k = 1; k < c->stages_.size(); ++k) {
            longest = std::max(longest, c->stages_[k]->partition);
            furthest = std::max(furthest, c->stages_[k]->start + c->stages_[k]->partition);
        }
        const uint32_t in = PowerOfTwoAtLeast(2 * longest), out = PowerOfTwoAtLeast(furthest + kHeadPartition);
        for (int side = 0; side < 2; ++side) {
            c->input_ring_[side] = Floats(in);
            c->output_ring_[side] = Floats(out);
        }
        c->input_mask_ = in - 1;
        c->output_mask_ = out - 1;
    }
    return c;
}

std::vector<uint32_t> Convolver::partitions() const {
    std::vector<uint32_t> p;
    for (const auto& stage : stages_) p.insert(p.end(), stage->count, stage->partition);
    return p;
}

void Convolver::Reset() {
    for (auto& stage : stages_) stage->Clear();
    for (int side = 0; side < 2; ++side) {
        if (input_ring_[side].size()) Clear(input_ring_[side]);
        if (output_ring_[side].size()) Clear(output_ring_[side]);
    }
    position_ = 0;
    head_fill_ = 0;
}

void Convolver::Process(const float* const in[2], float* const out[2], uint32_t frames) {
    Stage& head = *stages_.front();
    const uint32_t p = head.partition;
    const bool tail = stages_.size() > 1;
    uint32_t done = 0;
    while (done < frames) {
        const uint32_t n = std::min(frames - done, p - head_fill_);
        for (int side = 0; side < 2; ++side) {
            std::memcpy(head.block[side].data() + head_fill_, in[side] + done, n * sizeof(float));
            head.fft->Forward(head.block[side].data(), head.current[side].data(), head.bins.data());
            if (tail) {
                const uint32_t at = static_cast<uint32_t>(position_) & input_mask_;
                const uint32_t first = std::min(n, input_mask_ + 1 - at);
                std::memcpy(input_ring_[side].data() + at, in[side] + done, first * sizeof(float));
                std::memcpy(input_ring_[side].data(), in[side] + done + first, (n - first) * sizeof(float));
            }
        }
        for (int side = 0; side < 2; ++side) {
            // The older partitions' sum, plus the partition so far times the first.
            float* y = head.scratch.data();
            std::memcpy(y, head.sums[side].data(), head.spectrum * sizeof(float));
            for (const Path& path : paths_)
                if (path.out == side) MultiplyAdd(y, head.current[path.in].data(), head.filters[path.filter].data(), head.stride);
            head.fft->Inverse(y, head.head_out.data(), head.bins.data());
            float* to = out[side] + done;
            const float* w = head.head_out.data() + head_fill_;
            const float* o = head.overlap[side].data() + head_fill_;
            for (uint32_t i = 0; i < n; ++i) to[i] = w[i] + o[i];
            if (tail) {
                float* ring = output_ring_[side].data();
                for (uint32_t i = 0; i < n; ++i) {
                    float& v = ring[(position_ + i) & output_mask_];
                    to[i] += v;
                    v = 0.0f;
                }
            }
            if (head_fill_ + n == p)
                std::memcpy(head.overlap[side].data(), head.head_out.data() + p, p * sizeof(float));
        }
        head_fill_ += n;
        position_ += n;
        done += n;
        if (head_fill_ == p) {
            CompleteHead();
            for (size_t k = 1; k < stages_.size(); ++k)
                if (position_ % stages_[k]->partition == 0) RunStage(*stages_[k]);
        }
    }
}

void Convolver::CompleteHead() {
    Stage& head = *stages_.front();
    head.newest = (head.newest + 1) % head.count;
    for (int side = 0; side < 2; ++side) {
        std::memcpy(head.inputs[side].data() + head.Slot(0), head.current[side].data(), head.spectrum * sizeof(float));
        std::memset(head.block[side].data(), 0, head.partition * sizeof(float));
    }
    // For the next partition: every partition but the first, against the
    // input spectra it will meet.
    for (int side = 0; side < 2; ++side) {
        Clear(head.sums[side]);
        for (const Path& path : paths_) {
            if (path.out != side) continue;
            for (uint32_t i = 1; i < head.count; ++i)
                MultiplyAdd(head.sums[side].data(), head.inputs[path.in].data() + head.Slot(i - 1),
                            head.filters[path.filter].data() + i * head.spectrum, head.stride);
        }
    }
    head_fill_ = 0;
}

void Convolver::RunStage(Stage& stage) {
    const uint32_t p = stage.partition;
    // The last two partitions of input, transformed.
    stage.newest = (stage.newest + 1) % stage.count;
    for (int side = 0; side < 2; ++side) {
        const uint32_t from = static_cast<uint32_t>(position_ - 2 * p) & input_mask_;
        const uint32_t first = std::min(2 * p, input_mask_ + 1 - from);
        std::memcpy(stage.time.data(), input_ring_[side].data() + from, first * sizeof(float));
        std::memcpy(stage.time.data() + first, input_ring_[side].data(), (2 * p - first) * sizeof(float));
        stage.fft->Forward(stage.time.data(), stage.inputs[side].data() + stage.Slot(0), stage.bins.data());
    }
    for (int side = 0; side < 2; ++side) {
        float* y = stage.sums[side].data();
        Clear(stage.sums[side]);
        for (const Path& path : paths_) {
            if (path.out != side) continue;
            for (uint32_t i = 0; i < stage.count; ++i)
                MultiplyAdd(y, stage.inputs[path.in].data() + stage.Slot(i),
                            stage.filters[path.filter].data() + i * stage.spectrum, stage.stride);
        }
        stage.fft->Inverse(y, stage.time.data(), stage.bins.data());
        // Its second half is the output from `start` - `partition` frames on.
        float* ring = output_ring_[side].data();
        const uint64_t at = position_ + stage.start - p;
        for (uint32_t i = 0; i < p; ++i) ring[(at + i) & output_mask_] += stage.time[p + i];
    }
}

}  // namespace zc::engine
