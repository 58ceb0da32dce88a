// SPDX-License-Identifier: MIT
// The real-time half of one plugin instance: a FIFO that cuts the host's
// blocks into quanta, the program playing, the program fading in, the
// crossfade between them and the bypass ramp.
//
// Programs move between threads through single-pointer slots and nothing
// else. The loading thread stores a new program in `pending`; the audio
// thread takes it at the start of a quantum and fades to it; when the fade
// is over it leaves the old program in `retired`, where the link's worker
// picks it up and deletes it. A fade starts only while `retired` is empty,
// so the audio thread never has to keep or drop anything. On the audio
// thread nothing allocates, frees, locks, waits, logs or does I/O.
//
// The output is always finite. A quantum that comes out otherwise (a
// response too loud for its input, or input that was not finite) is replaced
// by silence and counted; the program that made it leaves the audio thread
// through a third slot, `quarantine`, where the link's worker resets its
// convolver, which has the bad values in its history, and publishes it
// again, unless a newer program is waiting. Until it is back the instance is
// silent, and it fades in from silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/convolver.h"

namespace zc::engine {

// A filter ready to play on one instance.
struct Program {
    int32_t shown_handle = 0;              // the built-in handle, or -1 for an installed filter
    std::unique_ptr<Convolver> convolver;  // none: pass-through
};

struct ProcessorConfig {
    uint32_t rate = 48000;
    uint32_t quantum = 256;  // a power of two from kMinQuantum to kMaxQuantum
    // The host promised blocks of exactly `quantum` frames: each is
    // processed within its own run and the latency is 0. Otherwise the FIFO
    // delays by one quantum.
    bool whole_quanta = false;
};

// Crossfades and the bypass ramp last this long.
constexpr double kFadeSeconds = 0.020;

class Processor {
public:
    explicit Processor(const ProcessorConfig& config);
    ~Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Loading thread: the next program to play. One that was still waiting
    // is deleted here.
    void Publish(std::unique_ptr<Program> program);
    // The link's worker: deletes the program the audio thread is done with,
    // and resets and publishes again one that came out as something other
    // than finite numbers.
    void Collect();
    // Never while Run() may be running (LV2 activate): forgets what was
    // heard, finishes a fade at once.
    void Reset();

    struct Block {
        const float* in[2];
        float* out[2];
        bool enabled = true;     // false: the dry signal, after a ramp
        bool freewheel = false;  // offline: wait for every level, exact output
    };
    // Audio thread: any number of frames from 1 up.
    void Run(const Block& block, uint32_t frames);

    // What the latency port reports: 0 with whole quanta, one quantum
    // otherwise, and one quantum for good once a host sent a block that was
    // not whole quanta after promising them.
    uint32_t latency() const { return latency_.load(std::memory_order_relaxed); }
    int32_t shown_handle() const { return shown_.load(std::memory_order_relaxed); }
    uint32_t quantum() const { return quantum_; }
    uint32_t fade_frames() const { return fade_frames_; }
    // Read by the link's worker for its log lines.
    uint64_t late_cycles() const { return late_cycles_.load(std::memory_order_relaxed); }
    bool fell_back_to_fifo() const { return fell_back_.load(std::memory_order_relaxed); }
    // Quanta replaced by silence because they came out as something other
    // than finite numbers.
    uint64_t nonfinite_quanta() const { return nonfinite_quanta_.load(std::memory_order_relaxed); }
    // Whether a program is waiting, playing or fading in: for tests.
    bool has_pending() const { return pending_.load(std::memory_order_acquire) != nullptr; }

private:
    void ProcessQuantum(const Block& block);
    void Mix(const Block& block);
    // The wet output of a program for the quantum in in_[]: its convolver's
    // output, or in_[] itself for pass-through (silence while a program is
    // being reset).
    void Render(Program* program, bool sync, const float* out[2]);
    // Silences out_[] when it holds anything but finite numbers and hands
    // the program that played on to be reset.
    void GuardOutput();
    void ShowPlaying();

    const uint32_t quantum_;
    const uint32_t fade_frames_;
    std::vector<float> curve_;  // fade_frames_ + 1 gains from 0 to 1
    std::vector<float> in_[2], out_[2];
    std::vector<float> silence_;
    uint32_t fill_ = 0;  // frames of the current quantum in in_[]
    bool whole_quanta_;
    bool started_ = false;  // a quantum has been played

    Program* current_ = nullptr;  // audio thread; null plays pass-through
    Program* next_ = nullptr;     // audio thread; fading in
    uint32_t fade_at_ = 0;
    uint32_t wet_at_;  // position on the bypass ramp, fade_frames_ = fully wet
    bool silenced_ = false;  // audio thread: the program playing is being reset

    std::atomic<Program*> pending_{nullptr};
    std::atomic<Program*> retired_{nullptr};
    std::atomic<Program*> quarantine_{nullptr};
    std::atomic<uint32_t> latency_;
    std::atomic<int32_t> shown_{0};
    std::atomic<uint64_t> late_cycles_{0};
    std::atomic<bool> fell_back_{false};
    std::atomic<uint64_t> nonfinite_quanta_{0};
};

}  // namespace zc::engine
