// SPDX-License-Identifier: MIT
#include "dsp/processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "dsp/denormals.h"

namespace zc::engine {

namespace {

constexpr uint64_t kHistoryMask = kHistoryFrames - 1;
// A warmed program is topped up while more than this arrived meanwhile; the
// audio thread feeds it the rest.
constexpr uint64_t kTopUpFrames = 512;
// The warming loop's pieces.
constexpr uint32_t kWarmPiece = 4096;

// A value is not finite when the bits of its exponent are all set (adding
// one to them then carries into the sign's bit). Tested in integers, or-ed
// over the block, so that the loop vectorises: a sum of floats would wait
// on each add in turn.
bool AllFinite(const float* samples, uint32_t frames) {
    constexpr uint32_t kExponent = 0x7f800000u;
    uint32_t infinite = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        uint32_t bits;
        std::memcpy(&bits, samples + i, sizeof bits);
        infinite |= ((bits & kExponent) + 0x00800000u) & 0x80000000u;
    }
    return infinite == 0;
}

}  // namespace

float FadeCorrelation(double ab, double aa, double bb) {
    // Silence on either side: the gains that sum to one.
    if (aa <= 1e-20 || bb <= 1e-20) return 1.0f;
    return static_cast<float>(std::clamp(ab / std::sqrt(aa * bb), 0.0, 1.0));
}

void FadeGains(float out_shape, float in_shape, float correlation, float* out_gain, float* in_gain) {
    const float scale = 1.0f / std::sqrt(out_shape * out_shape + in_shape * in_shape +
                                         2.0f * correlation * out_shape * in_shape);
    *out_gain = out_shape * scale;
    *in_gain = in_shape * scale;
}

Processor::Processor(uint32_t rate, void (*retired)(void*), void* retired_context)
    : fade_frames_(std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(kFadeSeconds * rate)))),
      wet_at_(fade_frames_),
      retired_signal_(retired),
      retired_context_(retired_context) {
    // The bypass ramp's raised cosine: dry and wet gains sum to one, and no
    // step between neighbouring samples exceeds pi / (2 x fade_frames_).
    // The crossfade's shape: a quarter sine, the outgoing gain read backwards.
    curve_.resize(fade_frames_ + 1);
    power_curve_.resize(fade_frames_ + 1);
    for (uint32_t i = 0; i <= fade_frames_; ++i) {
        curve_[i] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / fade_frames_));
        power_curve_[i] = static_cast<float>(std::sin(0.5 * std::numbers::pi * i / fade_frames_));
    }
    for (int side = 0; side < 2; ++side) {
        in_[side].assign(kChunk, 0.0f);
        now_[side].assign(kChunk, 0.0f);
        incoming_[side].assign(kChunk, 0.0f);
        silence_.assign(kChunk, 0.0f);
        history_[side] = std::make_unique<std::atomic<float>[]>(kHistoryFrames);
        for (uint32_t i = 0; i < kHistoryFrames; ++i) history_[side][i].store(0.0f, std::memory_order_relaxed);
    }
}

Processor::~Processor() {
    delete pending_.exchange(nullptr);
    delete retired_.exchange(nullptr);
    delete quarantine_.exchange(nullptr);
    delete next_;
    delete current_;
}

bool Processor::CopyHistory(uint64_t from, uint64_t to, float* const out[2]) const {
    for (int side = 0; side < 2; ++side)
        for (uint64_t at = from; at < to; ++at)
            out[side][at - from] = history_[side][at & kHistoryMask].load(std::memory_order_relaxed);
    // The audio thread may be writing a chunk past what it announced, over
    // the oldest frames.
    return heard_.load(std::memory_order_acquire) + kChunk <= from + kHistoryFrames;
}

void Processor::Warm(Program* program) const {
    if (!program->convolver) return;
    Convolver& convolver = *program->convolver;
    std::vector<float> in[2];
    for (int side = 0; side < 2; ++side) in[side].resize(kWarmPiece);
    float* const in_ptrs[2] = {in[0].data(), in[1].data()};
    const float* const in_const[2] = {in[0].data(), in[1].data()};

    constexpr uint64_t kUsable = kHistoryFrames - 2 * kChunk;
    uint64_t to = heard_.load(std::memory_order_acquire);
    uint64_t from;
    if (program->warmed && to - program->heard_to <= kUsable) {
        from = program->heard_to;  // a program warmed before: what it missed since
    } else {
        convolver.Reset();
        program->warmed = false;
        from = to - std::min<uint64_t>({convolver.frames(), kUsable, to});
    }
    for (int round = 0; round < 16; ++round) {
        while (from < to) {
            const uint64_t n = std::min<uint64_t>(kWarmPiece, to - from);
            if (!CopyHistory(from, from + n, in_ptrs)) {
                // Left behind by the audio thread: the program starts cold.
                convolver.Reset();
                program->warmed = false;
                return;
            }
            convolver.Feed(in_const, static_cast<uint32_t>(n));
            from += n;
        }
        program->heard_to = to;
        program->warmed = true;
        to = heard_.load(std::memory_order_acquire);
        if (to - from <= kTopUpFrames) return;
    }
}

void Processor::Refresh() {
    if (!stale_.load(std::memory_order_acquire)) return;
    Program* program = pending_.exchange(nullptr, std::memory_order_acq_rel);
    if (program) Warm(program);
    stale_.store(false, std::memory_order_release);
    // Only the loading thread publishes, and it is here: the slot is empty.
    delete pending_.exchange(program, std::memory_order_acq_rel);
}

void Processor::Publish(std::unique_ptr<Program> program) {
    delete pending_.exchange(program.release(), std::memory_order_acq_rel);
}

void Processor::Collect() {
    delete retired_.exchange(nullptr, std::memory_order_acq_rel);
    Program* reset = quarantine_.exchange(nullptr, std::memory_order_acq_rel);
    if (!reset) return;
    reset->convolver->Reset();
    reset->warmed = false;
    Program* none = nullptr;
    // A program published in the meantime is newer: it plays instead.
    if (!pending_.compare_exchange_strong(none, reset, std::memory_order_acq_rel)) delete reset;
}

void Processor::Reset() {
    Collect();
    if (next_) {
        delete current_;
        current_ = next_;
        next_ = nullptr;
    }
    if (current_ && current_->convolver) current_->convolver->Reset();
}

void Processor::CatchUp(Program* program) {
    if (!program->convolver || !program->warmed) return;
    const uint64_t to = heard_.load(std::memory_order_relaxed);
    uint64_t from = program->heard_to;
    float* const in[2] = {incoming_[0].data(), incoming_[1].data()};
    while (from < to) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, to - from));
        for (int side = 0; side < 2; ++side)
            for (uint32_t i = 0; i < n; ++i)
                in[side][i] = history_[side][(from + i) & kHistoryMask].load(std::memory_order_relaxed);
        const float* const heard[2] = {in[0], in[1]};
        program->convolver->Feed(heard, n);
        from += n;
    }
}

void Processor::Take() {
    // A new program is taken only between fades and once the last one left
    // behind has been collected.
    if (next_ || retired_.load(std::memory_order_acquire) != nullptr || stale_.load(std::memory_order_relaxed))
        return;
    Program* waiting = pending_.load(std::memory_order_acquire);
    if (!waiting) return;
    if (started_ && waiting->warmed && heard_.load(std::memory_order_relaxed) - waiting->heard_to > kCatchUpFrames) {
        // More than the audio thread may feed it: the loading thread tops it
        // up first.
        stale_.store(true, std::memory_order_release);
        if (retired_signal_) retired_signal_(retired_context_);
        return;
    }
    Program* program = pending_.exchange(nullptr, std::memory_order_acq_rel);
    if (!started_ && !current_) {
        current_ = program;  // the filter there at the start plays from the first frame
        return;
    }
    CatchUp(program);
    next_ = program;
    fade_at_ = 0;
    fade_ab_ = fade_aa_ = fade_bb_ = 0.0;
}

void Processor::Render(Program* program, float* const scratch[2], uint32_t frames, const float* out[2]) {
    if (!program && silenced_) {
        out[0] = out[1] = silence_.data();
        return;
    }
    if (!program || !program->convolver) {
        out[0] = in_[0].data();
        out[1] = in_[1].data();
        return;
    }
    const float* const in[2] = {in_[0].data(), in_[1].data()};
    program->convolver->Process(in, scratch, frames);
    out[0] = scratch[0];
    out[1] = scratch[1];
}

void Processor::ProcessChunk(const Block& block, uint32_t offset, uint32_t frames) {
    // Input first: the host may pass the same buffer for both.
    for (int side = 0; side < 2; ++side) std::memcpy(in_[side].data(), block.in[side] + offset, frames * sizeof(float));
    Take();
    started_ = true;
    const uint64_t heard = heard_.load(std::memory_order_relaxed);
    for (int side = 0; side < 2; ++side) {
        const bool finite = AllFinite(in_[side].data(), frames);
        for (uint32_t i = 0; i < frames; ++i) {
            const float v = in_[side][i];
            history_[side][(heard + i) & kHistoryMask].store(finite || std::isfinite(v) ? v : 0.0f,
                                                              std::memory_order_relaxed);
        }
    }
    heard_.store(heard + frames, std::memory_order_release);

    float* const out[2] = {block.out[0] + offset, block.out[1] + offset};
    Mix(block, out, frames);
    GuardOutput(out, frames);
}

void Processor::GuardOutput(float* const out[2], uint32_t frames) {
    if (AllFinite(out[0], frames) && AllFinite(out[1], frames)) return;
    for (int side = 0; side < 2; ++side) std::fill_n(out[side], frames, 0.0f);
    nonfinite_quanta_.store(nonfinite_quanta_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // One program at a time is reset; another that goes wrong meanwhile
    // stays silenced here until the slot is free.
    if (quarantine_.load(std::memory_order_acquire) != nullptr) return;
    if (next_) {
        // The fade is given up: the program faded out is done with (the slot
        // is empty during a fade), the one faded in is reset.
        retired_.store(current_, std::memory_order_release);
        current_ = next_;
        next_ = nullptr;
    }
    if (!current_ || !current_->convolver) return;  // the input itself was not finite
    shown_.store(current_->shown_handle, std::memory_order_relaxed);
    quarantine_.store(current_, std::memory_order_release);
    current_ = nullptr;
    silenced_ = true;
    if (retired_signal_) retired_signal_(retired_context_);
}

void Processor::ShowPlaying() {
    // While a program is being reset it is still the one shown.
    if (current_ || !silenced_) shown_.store(current_ ? current_->shown_handle : 0, std::memory_order_relaxed);
}

void Processor::Mix(const Block& block, float* const out[2], uint32_t frames) {
    const float* now[2];
    const float* incoming[2] = {nullptr, nullptr};
    float* const now_scratch[2] = {now_[0].data(), now_[1].data()};
    float* const incoming_scratch[2] = {incoming_[0].data(), incoming_[1].data()};
    Render(current_, now_scratch, frames, now);
    if (next_) Render(next_, incoming_scratch, frames, incoming);

    // Mostly one program plays fully wet: its output as it is.
    if (!next_ && block.enabled && wet_at_ == fade_frames_) {
        for (int side = 0; side < 2; ++side) std::memcpy(out[side], now[side], frames * sizeof(float));
        ShowPlaying();
        return;
    }
    float correlation = 1.0f;
    if (next_) {
        for (int side = 0; side < 2; ++side) {
            for (uint32_t i = 0; i < frames; ++i) {
                fade_ab_ += double{now[side][i]} * incoming[side][i];
                fade_aa_ += double{now[side][i]} * now[side][i];
                fade_bb_ += double{incoming[side][i]} * incoming[side][i];
            }
        }
        correlation = FadeCorrelation(fade_ab_, fade_aa_, fade_bb_);
    }
    for (uint32_t i = 0; i < frames; ++i) {
        float wet[2] = {now[0][i], now[1][i]};
        if (next_) {
            const uint32_t at = std::min(fade_at_ + i, fade_frames_);
            float out_gain, in_gain;
            FadeGains(power_curve_[fade_frames_ - at], power_curve_[at], correlation, &out_gain, &in_gain);
            for (int side = 0; side < 2; ++side) wet[side] = out_gain * wet[side] + in_gain * incoming[side][i];
        }
        if (block.enabled) {
            if (wet_at_ < fade_frames_) ++wet_at_;
        } else if (wet_at_ > 0) {
            --wet_at_;
        }
        const float w = curve_[wet_at_];
        for (int side = 0; side < 2; ++side) {
            const float dry = in_[side][i];
            out[side][i] = dry + w * (wet[side] - dry);
        }
    }
    if (next_) {
        fade_at_ += frames;
        if (fade_at_ >= fade_frames_) {
            retired_.store(current_, std::memory_order_release);
            current_ = next_;
            next_ = nullptr;
            silenced_ = false;
            if (retired_signal_) retired_signal_(retired_context_);
        }
    }
    ShowPlaying();
}

void Processor::Run(const Block& block, uint32_t frames) {
    const DenormalsFlushed flushed;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(kChunk, frames - done);
        ProcessChunk(block, done, n);
        done += n;
    }
}

}  // namespace zc::engine
