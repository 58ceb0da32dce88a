// SPDX-License-Identifier: MIT
#include "dsp/processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "dsp/denormals.h"

namespace zc::engine {

namespace {

void Copy(float* to, const float* from, uint32_t frames) {
    if (to != from) std::memmove(to, from, frames * sizeof(float));
}

// x * 0 is 0 for every finite x and NaN otherwise; no branch per sample.
bool AllFinite(const float* samples, uint32_t frames) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < frames; ++i) sum += samples[i] * 0.0f;
    return sum == 0.0f;
}

}  // namespace

Processor::Processor(const ProcessorConfig& config)
    : quantum_(config.quantum),
      fade_frames_(std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(kFadeSeconds * config.rate)))),
      whole_quanta_(config.whole_quanta),
      wet_at_(fade_frames_),
      latency_(config.whole_quanta ? 0 : config.quantum) {
    // Raised cosine: the two gains always sum to one, and no step between
    // neighbouring samples exceeds pi / (2 x fade_frames_).
    curve_.resize(fade_frames_ + 1);
    for (uint32_t i = 0; i <= fade_frames_; ++i)
        curve_[i] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / fade_frames_));
    for (int side = 0; side < 2; ++side) {
        in_[side].assign(quantum_, 0.0f);
        out_[side].assign(quantum_, 0.0f);
    }
    silence_.assign(quantum_, 0.0f);
}

Processor::~Processor() {
    delete pending_.exchange(nullptr);
    delete retired_.exchange(nullptr);
    delete quarantine_.exchange(nullptr);
    delete next_;
    delete current_;
}

void Processor::Publish(std::unique_ptr<Program> program) {
    delete pending_.exchange(program.release(), std::memory_order_acq_rel);
}

void Processor::Collect() {
    delete retired_.exchange(nullptr, std::memory_order_acq_rel);
    Program* reset = quarantine_.exchange(nullptr, std::memory_order_acq_rel);
    if (!reset) return;
    Program* none = nullptr;
    // A program published in the meantime is newer: it plays instead.
    if (!reset->convolver->Restart() || !pending_.compare_exchange_strong(none, reset, std::memory_order_acq_rel))
        delete reset;
}

void Processor::Reset() {
    Collect();
    if (next_) {
        delete current_;
        current_ = next_;
        next_ = nullptr;
    }
    if (current_ && current_->convolver) current_->convolver->Restart();
    for (int side = 0; side < 2; ++side) {
        std::fill(in_[side].begin(), in_[side].end(), 0.0f);
        std::fill(out_[side].begin(), out_[side].end(), 0.0f);
    }
    fill_ = 0;
}

void Processor::Render(Program* program, bool sync, const float* out[2]) {
    if (!program && silenced_) {
        out[0] = out[1] = silence_.data();
        return;
    }
    if (!program || !program->convolver) {
        out[0] = in_[0].data();
        out[1] = in_[1].data();
        return;
    }
    Convolver& convolver = *program->convolver;
    Copy(convolver.input(0), in_[0].data(), quantum_);
    Copy(convolver.input(1), in_[1].data(), quantum_);
    if (convolver.Process(sync)) late_cycles_.store(late_cycles_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    out[0] = convolver.output(0);
    out[1] = convolver.output(1);
}

void Processor::ProcessQuantum(const Block& block) {
    Mix(block);
    GuardOutput();
}

void Processor::GuardOutput() {
    if (AllFinite(out_[0].data(), quantum_) && AllFinite(out_[1].data(), quantum_)) return;
    for (int side = 0; side < 2; ++side) std::fill(out_[side].begin(), out_[side].end(), 0.0f);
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
}

void Processor::ShowPlaying() {
    // While a program is being reset it is still the one shown.
    if (current_ || !silenced_) shown_.store(current_ ? current_->shown_handle : 0, std::memory_order_relaxed);
}

void Processor::Mix(const Block& block) {
    // A new program is taken only between fades and once the last one left
    // behind has been collected.
    if (!next_ && retired_.load(std::memory_order_acquire) == nullptr &&
        pending_.load(std::memory_order_relaxed) != nullptr) {
        Program* program = pending_.exchange(nullptr, std::memory_order_acq_rel);
        if (!started_ && !current_) {
            current_ = program;  // the filter there at the start plays from the first frame
        } else {
            next_ = program;
            fade_at_ = 0;
        }
    }
    started_ = true;

    const float* now[2];
    const float* incoming[2] = {nullptr, nullptr};
    Render(current_, block.freewheel, now);
    if (next_) Render(next_, block.freewheel, incoming);

    // Mostly one program plays fully wet: its output as it is.
    if (!next_ && block.enabled && wet_at_ == fade_frames_) {
        for (int side = 0; side < 2; ++side) Copy(out_[side].data(), now[side], quantum_);
        ShowPlaying();
        return;
    }
    for (uint32_t i = 0; i < quantum_; ++i) {
        float wet[2] = {now[0][i], now[1][i]};
        if (next_) {
            const float g = curve_[std::min(fade_at_ + i, fade_frames_)];
            for (int side = 0; side < 2; ++side) wet[side] += g * (incoming[side][i] - wet[side]);
        }
        if (block.enabled) {
            if (wet_at_ < fade_frames_) ++wet_at_;
        } else if (wet_at_ > 0) {
            --wet_at_;
        }
        const float w = curve_[wet_at_];
        for (int side = 0; side < 2; ++side) {
            const float dry = in_[side][i];
            out_[side][i] = dry + w * (wet[side] - dry);
        }
    }

    if (next_) {
        fade_at_ += quantum_;
        if (fade_at_ >= fade_frames_) {
            retired_.store(current_, std::memory_order_release);
            current_ = next_;
            next_ = nullptr;
            silenced_ = false;
        }
    }
    ShowPlaying();
}

void Processor::Run(const Block& block, uint32_t frames) {
    const DenormalsFlushed flushed;
    uint32_t done = 0;
    while (done < frames) {
        if (whole_quanta_) {
            if (fill_ == 0 && frames - done >= quantum_) {
                for (int side = 0; side < 2; ++side) Copy(in_[side].data(), block.in[side] + done, quantum_);
                ProcessQuantum(block);
                for (int side = 0; side < 2; ++side) Copy(block.out[side] + done, out_[side].data(), quantum_);
                done += quantum_;
                continue;
            }
            // The host broke its promise of whole quanta: from here on the
            // FIFO delays by one quantum, which the latency port reports.
            whole_quanta_ = false;
            for (int side = 0; side < 2; ++side) std::fill(out_[side].begin(), out_[side].end(), 0.0f);
            latency_.store(quantum_, std::memory_order_relaxed);
            fell_back_.store(true, std::memory_order_relaxed);
        }
        const uint32_t n = std::min(quantum_ - fill_, frames - done);
        for (int side = 0; side < 2; ++side) {
            // Input first: the host may pass the same buffer for both.
            Copy(in_[side].data() + fill_, block.in[side] + done, n);
            Copy(block.out[side] + done, out_[side].data() + fill_, n);
        }
        fill_ += n;
        done += n;
        if (fill_ == quantum_) {
            ProcessQuantum(block);
            fill_ = 0;
        }
    }
}

}  // namespace zc::engine
