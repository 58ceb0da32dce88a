// SPDX-License-Identifier: MIT
// The real-time half of one plugin instance: the program playing, the
// program fading in, the crossfade between them, the bypass ramp, and the
// recent input a new program is warmed with.
//
// Programs move between threads through two single-pointer slots and nothing
// else. The loading thread warms a new program with the input heard so far
// (Warm) and stores it in `pending`; the audio thread takes it at the start
// of a block, feeds it what came in since it was warmed, and fades to it, so
// that the fade goes from one steady output to another; when the fade is
// over it leaves the old program in `retired` and signals the collector,
// which deletes it. A fade starts only while `retired` is empty, so the
// audio thread never has to keep or drop anything. On the audio thread
// nothing allocates, frees, locks, waits, logs or does I/O.
//
// The output is always finite. A block that comes out otherwise (a response
// too loud for its input, or input that was not finite) is replaced by
// silence and counted; the program that made it leaves the audio thread
// through a third slot, `quarantine`, where the collector resets its
// convolver, which has the bad values in its history, and publishes it
// again, unless a newer program is waiting. Until it is back the instance is
// silent, and it fades in from silence. Input that is not finite is kept as
// silence in the history new programs are warmed with.
//
// Blocks may have any length and change length at any time: the convolver
// adds no latency, and neither does the processor.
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
    bool warmed = false;                   // the convolver has heard the input up to heard_to
    uint64_t heard_to = 0;
};

// Crossfades and the bypass ramp last this long.
constexpr double kFadeSeconds = 0.020;

// A crossfade keeps the level of the sum whether the two outputs are alike
// or not: the gains follow quarter sines (`out_shape`, `in_shape`), scaled
// so that out² + in² + 2 c out in = 1 for the correlation c of the two
// outputs so far (0 to 1; FadeCorrelation of their sums of products). Alike
// outputs (c = 1) get gains that sum to one, unrelated ones (c = 0) gains
// of equal power.
float FadeCorrelation(double ab, double aa, double bb);
void FadeGains(float out_shape, float in_shape, float correlation, float* out_gain, float* in_gain);
// Input kept for warming a new program: 2.7 s at 48 kHz. A longer response
// starts its fade with that much of its history.
constexpr uint32_t kHistoryFrames = uint32_t{1} << 16;
// What the audio thread feeds a taken program at most, to close the gap
// between its warming and its taking; a program further behind is left
// waiting and the loading thread signalled to top it up (Refresh).
constexpr uint32_t kCatchUpFrames = 2048;

class Processor {
public:
    // `retired` is called on the audio thread when a program is left to be
    // collected; it must be real-time safe (a semaphore post).
    Processor(uint32_t rate, void (*retired)(void*) = nullptr, void* retired_context = nullptr);
    ~Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Loading thread: runs the program's convolver over the input heard so
    // far, up to its length (at most kHistoryFrames), and again over what
    // arrives meanwhile while that is more than a block or two. A program
    // warmed before hears what it missed since.
    void Warm(Program* program) const;
    // Loading thread, when signalled: tops up a waiting program the audio
    // thread found too far behind.
    void Refresh();
    // Loading thread: the next program to play. One that was still waiting
    // is deleted here.
    void Publish(std::unique_ptr<Program> program);
    // The collector: deletes the program the audio thread is done with,
    // and resets and publishes again one that came out as something other
    // than finite numbers.
    void Collect();
    // Never while Run() may be running (LV2 activate): forgets what was
    // heard, finishes a fade at once.
    void Reset();

    struct Block {
        const float* in[2];
        float* out[2];
        bool enabled = true;  // false: the dry signal, after a ramp
    };
    // Audio thread: any number of frames.
    void Run(const Block& block, uint32_t frames);

    // The latency port's value: always 0.
    uint32_t latency() const { return 0; }
    int32_t shown_handle() const { return shown_.load(std::memory_order_relaxed); }
    uint32_t fade_frames() const { return fade_frames_; }
    // Blocks (of at most kChunk frames) replaced by silence because they
    // came out as something other than finite numbers.
    uint64_t nonfinite_quanta() const { return nonfinite_quanta_.load(std::memory_order_relaxed); }
    // Frames heard so far: the collector's sign that the audio thread runs.
    uint64_t heard() const { return heard_.load(std::memory_order_relaxed); }
    // Whether a program is waiting, playing or fading in: for tests.
    bool has_pending() const { return pending_.load(std::memory_order_acquire) != nullptr; }

private:
    static constexpr uint32_t kChunk = 1024;

    void Take();
    void CatchUp(Program* program);
    void ProcessChunk(const Block& block, uint32_t offset, uint32_t frames);
    void Mix(const Block& block, float* const out[2], uint32_t frames);
    // Silences out when it holds anything but finite numbers and hands the
    // program that played on to be reset.
    void GuardOutput(float* const out[2], uint32_t frames);
    void ShowPlaying();
    // The wet output of a program for in_[]: its convolver's output, or
    // in_[] itself for pass-through.
    void Render(Program* program, float* const scratch[2], uint32_t frames, const float* out[2]);
    // Copies history [from, to) to out; false when some of it was
    // overwritten meanwhile. Any thread.
    bool CopyHistory(uint64_t from, uint64_t to, float* const out[2]) const;

    const uint32_t fade_frames_;
    std::vector<float> curve_;        // the bypass ramp: fade_frames_ + 1 gains from 0 to 1
    std::vector<float> power_curve_;  // the crossfade's shape, the same length
    std::vector<float> in_[2], now_[2], incoming_[2];
    std::vector<float> silence_;
    bool started_ = false;  // a block has been played

    // The input, written by the audio thread, read by the loading thread.
    std::unique_ptr<std::atomic<float>[]> history_[2];
    std::atomic<uint64_t> heard_{0};

    Program* current_ = nullptr;  // audio thread; null plays pass-through
    Program* next_ = nullptr;     // audio thread; fading in
    uint32_t fade_at_ = 0;
    double fade_ab_ = 0, fade_aa_ = 0, fade_bb_ = 0;  // the two outputs' products since the fade began
    uint32_t wet_at_;  // position on the bypass ramp, fade_frames_ = fully wet
    bool silenced_ = false;  // audio thread: the program playing is being reset

    void (*retired_signal_)(void*);
    void* retired_context_;
    std::atomic<Program*> pending_{nullptr};
    std::atomic<bool> stale_{false};  // the waiting program is to be topped up
    std::atomic<Program*> retired_{nullptr};
    std::atomic<Program*> quarantine_{nullptr};
    std::atomic<uint64_t> nonfinite_quanta_{0};
    std::atomic<int32_t> shown_{0};
};

}  // namespace zc::engine
