// SPDX-License-Identifier: MIT
// The engine's audio thread against a bare zita-convolver in the same run:
// time per period of 256 and of 1,024 frames at 48 kHz for stereo responses
// of 4,096 and 65,536 taps (mean and worst on the audio thread, and CPU time
// of all threads per period), the time to prepare a swap (a new convolver
// built and warmed), and the worst period while a swap crossfades; the
// convolver alone in the same periods, and its transforms by size.
// scripts/bench-engine.sh sets these beside PipeWire's own convolver.
//
// Periods are paced at the audio rate, as a host would call them, so that
// the background levels of the convolvers run as they do in real use. Where
// the process may, the audio thread runs SCHED_FIFO above the levels'
// threads, as in a real-time host; otherwise everything runs in ordinary
// threads, and the levels' threads can then preempt the audio thread (its
// worst periods show it). Both convolvers get the same scheduling.
//
// usage: zc_engine_bench [seconds per measurement (4)]
//        zc_engine_bench --periods TAPS FRAMES COUNT: only COUNT periods of
//        FRAMES through the convolver, unpaced, for an instruction count
//        (scripts/bench-instructions.sh)
#include <pthread.h>
#include <sched.h>
#include <zita-convolver.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/convolver.h"
#include "dsp/processor.h"
#include "responses.h"

namespace {

using zc::engine::Response;

// The audio thread's real-time priority, above the levels' (zita-convolver
// gives them the engine's level priority and below).
constexpr int kAudioPriority = 50;
constexpr int kBareLevelPriority = 40;
bool g_realtime = false;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
uint32_t g_period = 256;  // the period measured

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Figures {
    double mean_us = 0, worst_us = 0;
};

// Mean and worst of the timed periods, leaving out the first tenth (at most
// 50), in which the levels' pipelines fill.
Figures Summarise(const std::vector<double>& times) {
    const size_t skip = std::min<size_t>(times.size() / 10, 50);
    Figures f;
    double sum = 0;
    for (size_t i = skip; i < times.size(); ++i) {
        sum += times[i];
        f.worst_us = std::max(f.worst_us, times[i]);
    }
    f.mean_us = sum / static_cast<double>(times.size() - skip);
    return f;
}

// Calls `period(i)` once per 256 frames of real time, i from 0 to periods - 1;
// `between(i)` runs before the wait for period i, untimed.
template <typename Period, typename Between>
void Paced(size_t periods, Period period, Between between) {
    const auto step = std::chrono::nanoseconds(1'000'000'000LL * g_period / kRate);
    auto next = Clock::now();
    for (size_t i = 0; i < periods; ++i) {
        between(i);
        std::this_thread::sleep_until(next);
        next += step;
        period(i);
    }
}

template <typename F>
double Timed(F f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void Signal(float* side, size_t period, int channel) {
    for (size_t i = 0; i < g_period; ++i)
        side[i] = static_cast<float>(((period * g_period + i) * (channel + 3) % 97) / 97.0 - 0.5);
}

// zita-convolver as a plugin would use it with nothing around it.
class BareZita {
public:
    explicit BareZita(const Response& r) {
        const uint32_t frames = static_cast<uint32_t>(r.frames());
        if (proc_.configure(2, 2, frames, g_period, g_period, Convproc::MAXPART, 0.5f) != 0 ||
            proc_.impdata_create(0, 0, 1, const_cast<float*>(r.channels[0].data()), 0, static_cast<int32_t>(frames)) ||
            proc_.impdata_create(1, 1, 1, const_cast<float*>(r.channels[1].data()), 0, static_cast<int32_t>(frames))) {
            std::fprintf(stderr, "zita-convolver refused the response\n");
            std::exit(1);
        }
        proc_.set_options(Convproc::OPT_LATE_CONTIN);
        proc_.start_process(g_realtime ? kBareLevelPriority : 0, g_realtime ? SCHED_FIFO : SCHED_OTHER);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its level threads start
    }
    ~BareZita() {
        proc_.stop_process();
        while (!proc_.check_stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        proc_.cleanup();
    }
    void Period(size_t i) {
        for (int c = 0; c < 2; ++c) Signal(proc_.inpdata(c), i, c);
        proc_.process(false);
        sink_ += proc_.outdata(0)[0] + proc_.outdata(1)[g_period - 1];
    }
    float sink() const { return sink_; }

private:
    Convproc proc_;
    float sink_ = 0;
};

std::unique_ptr<zc::engine::Program> MakeProgram(const Response& r, const zc::engine::Processor* warm_on,
                                                 double* build_ms) {
    std::string why;
    const auto start = Clock::now();
    auto program = std::make_unique<zc::engine::Program>();
    program->shown_handle = -1;
    program->convolver = zc::engine::Convolver::Create(r, &why);
    if (program->convolver && warm_on) warm_on->Warm(program.get());
    if (build_ms) *build_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!program->convolver) {
        std::fprintf(stderr, "no convolver: %s\n", why.c_str());
        std::exit(1);
    }
    return program;
}

// The engine's processor as the plugin runs it.
class Engine {
public:
    explicit Engine(const Response& r) : processor_(kRate) {
        processor_.Publish(MakeProgram(r, nullptr, nullptr));
        block_ = {{in_[0].data(), in_[1].data()}, {out_[0].data(), out_[1].data()}};
    }
    void Period(size_t i) {
        for (int c = 0; c < 2; ++c) Signal(in_[c].data(), i, c);
        processor_.Run(block_, g_period);
    }
    zc::engine::Processor& processor() { return processor_; }

private:
    zc::engine::Processor processor_;
    std::array<std::vector<float>, 2> in_{std::vector<float>(g_period), std::vector<float>(g_period)};
    std::array<std::vector<float>, 2> out_{std::vector<float>(g_period), std::vector<float>(g_period)};
    zc::engine::Processor::Block block_{};
};

// The convolver as the processor runs it, with nothing around it.
class ConvolverAlone {
public:
    explicit ConvolverAlone(const Response& r) {
        std::string why;
        convolver_ = zc::engine::Convolver::Create(r, &why);
        if (!convolver_) {
            std::fprintf(stderr, "no convolver: %s\n", why.c_str());
            std::exit(1);
        }
    }
    void Period(size_t i) {
        for (int c = 0; c < 2; ++c) Signal(in_[c].data(), i, c);
        const float* const in[2] = {in_[0].data(), in_[1].data()};
        float* const out[2] = {out_[0].data(), out_[1].data()};
        convolver_->Process(in, out, g_period);
    }

private:
    std::unique_ptr<zc::engine::Convolver> convolver_;
    std::array<std::vector<float>, 2> in_{std::vector<float>(g_period), std::vector<float>(g_period)};
    std::array<std::vector<float>, 2> out_{std::vector<float>(g_period), std::vector<float>(g_period)};
};

// All three in the same periods, in turn first, each timed on its own: the
// figures share the machine's state, frequency and load.
void SideBySide(const Response& r, size_t periods, Figures* bare_figures, Figures* engine_figures,
                Figures* alone_figures) {
    BareZita bare(r);
    Engine engine(r);
    ConvolverAlone alone(r);
    std::vector<double> bare_times, engine_times, alone_times;
    Paced(
        periods,
        [&](size_t i) {
            const auto bare_period = [&] { bare_times.push_back(Timed([&] { bare.Period(i); })); };
            const auto engine_period = [&] { engine_times.push_back(Timed([&] { engine.Period(i); })); };
            const auto alone_period = [&] { alone_times.push_back(Timed([&] { alone.Period(i); })); };
            switch (i % 3) {
                case 0: bare_period(), engine_period(), alone_period(); break;
                case 1: engine_period(), alone_period(), bare_period(); break;
                default: alone_period(), bare_period(), engine_period(); break;
            }
        },
        [](size_t) {});
    *bare_figures = Summarise(bare_times);
    *engine_figures = Summarise(engine_times);
    *alone_figures = Summarise(alone_times);
    if (bare.sink() == 12345.0f) std::puts("");  // keeps the output alive
}

// Forward and inverse transform of each size the convolver uses, in a
// loop: nanoseconds per pair.
void Transforms() {
    std::printf("our FFT, a forward and an inverse transform:");
    for (uint32_t size : {512u, 1024u, 2048u, 8192u}) {
        const zc::engine::Fft& fft = zc::engine::Fft::Of(size);
        zc::engine::Floats time(size), spectrum(size), scratch(fft.scratch());
        for (uint32_t i = 0; i < size; ++i) time[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
        const int rounds = static_cast<int>(20'000'000 / size);
        const double us = Timed([&] {
            for (int i = 0; i < rounds; ++i) {
                fft.Forward(time.data(), spectrum.data(), scratch.data());
                fft.Inverse(spectrum.data(), time.data(), scratch.data());
                time[0] = 0.0f;
            }
        });
        std::printf("  %u: %.0f ns", size, us * 1e3 / rounds);
    }
    std::printf("\n");
}

// CPU time of every thread of the process per period, one of them alone.
template <typename Subject>
double AllThreads(const Response& r, size_t periods) {
    Subject subject(r);
    const double start = CpuSeconds();
    Paced(periods, [&](size_t i) { subject.Period(i); }, [](size_t) {});
    return (CpuSeconds() - start) * 1e6 / static_cast<double>(periods);
}

// The worst period from each publication of a new program to the end of its
// crossfade, for `swaps` swaps between a and b. The next program is built
// between periods once the last crossfade is over, as a loading thread would
// build it, and the old one is collected between periods.
std::vector<double> Swaps(const Response& a, const Response& b, size_t periods, int swaps) {
    Engine engine(a);
    zc::engine::Processor& processor = engine.processor();
    const size_t fade_periods = (processor.fade_frames() + g_period - 1) / g_period + 1;
    const size_t every = periods / static_cast<size_t>(swaps + 1);
    std::unique_ptr<zc::engine::Program> ready;
    std::vector<double> worst;
    size_t swap_end = 0;
    Paced(
        periods,
        [&](size_t i) {
            if (ready && i >= every && i % every == 0) {
                processor.Warm(ready.get());  // as the link's worker does before it publishes
                processor.Publish(std::move(ready));
                worst.push_back(0);
                swap_end = i + fade_periods;
            }
            const double us = Timed([&] { engine.Period(i); });
            if (i < swap_end) worst.back() = std::max(worst.back(), us);
        },
        [&](size_t i) {
            processor.Collect();
            if (!ready && static_cast<int>(worst.size()) < swaps && i >= swap_end)
                ready = MakeProgram(worst.size() % 2 ? a : b, nullptr, nullptr);
        });
    processor.Collect();
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--periods") {
        g_period = static_cast<uint32_t>(std::atoi(argv[3]));
        ConvolverAlone alone(zc::engine::test::MakeResponse(kRate, 2, static_cast<size_t>(std::atol(argv[2])), 1));
        for (long i = 0, n = std::atol(argv[4]); i < n; ++i) alone.Period(static_cast<size_t>(i));
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    constexpr int kSwaps = 8;
    sched_param param{};
    param.sched_priority = kAudioPriority;
    g_realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    std::printf("%s\n", g_realtime ? "audio thread SCHED_FIFO 50, zita-convolver's level threads SCHED_FIFO 40 and below"
                                   : "no real-time permission: every thread is an ordinary one");
    Transforms();
    for (uint32_t period : {256u, 1024u}) {
        g_period = period;
        const size_t periods = std::max<size_t>(100, static_cast<size_t>(seconds * kRate / g_period));
        std::printf("\nstereo responses, %u Hz, %u-frame periods paced in real time, %zu periods per measurement\n", kRate,
                    g_period, periods);
        for (size_t taps : {size_t{4096}, size_t{65536}}) {
            const Response a = zc::engine::test::MakeResponse(kRate, 2, taps, 1);
            const Response b = zc::engine::test::MakeResponse(kRate, 2, taps, 2);
            Figures bare, engine, alone;
            SideBySide(a, periods, &bare, &engine, &alone);
            const double bare_all = AllThreads<BareZita>(a, periods);
            const double engine_all = AllThreads<Engine>(a, periods);
            std::vector<double> swaps = Swaps(a, b, periods, kSwaps);
            std::sort(swaps.begin(), swaps.end());
            double build_min = 1e9, build_max = 0;
            {
                Engine warm_on(a);
                for (size_t i = 0; i < 48000 / g_period; ++i) warm_on.Period(i);
                for (int i = 0; i < 5; ++i) {
                    double ms = 0;
                    MakeProgram(i % 2 ? a : b, &warm_on.processor(), &ms);
                    build_min = std::min(build_min, ms), build_max = std::max(build_max, ms);
                }
            }
            std::printf("%zu taps, q %u, audio thread per period (same periods, in turn first):\n", taps, g_period);
            std::printf("  bare zita-convolver   mean %6.1f us  worst %7.1f us   all threads %6.1f us\n", bare.mean_us,
                        bare.worst_us, bare_all);
            std::printf("  engine                mean %6.1f us  worst %7.1f us   all threads %6.1f us\n", engine.mean_us,
                        engine.worst_us, engine_all);
            std::printf("  engine / bare zita    mean %5.2f x                       all threads %5.2f x\n",
                        engine.mean_us / bare.mean_us, engine_all / bare_all);
            std::printf("  its convolver alone   mean %6.1f us  worst %7.1f us   (%.2f x bare zita's audio thread)\n",
                        alone.mean_us, alone.worst_us, alone.mean_us / bare.mean_us);
            std::printf("  worst period of a swap, over %zu swaps: median %.1f us (%.2f x the mean), highest %.1f us "
                        "(%.2f x)\n",
                        swaps.size(), swaps[swaps.size() / 2], swaps[swaps.size() / 2] / engine.mean_us, swaps.back(),
                        swaps.back() / engine.mean_us);
            std::printf("  preparing a swap (a convolver built and warmed with 1 s heard): %.2f to %.2f ms over 5\n",
                        build_min, build_max);
        }
    }
    return 0;
}
