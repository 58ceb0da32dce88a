// SPDX-License-Identifier: MIT
// The engine's audio thread against a bare zita-convolver in the same run:
// time per 256-frame period at 48 kHz for stereo responses of 4,096 and
// 65,536 taps (mean and worst on the audio thread, and CPU time of all
// threads per period), the time to prepare a swap (a new convolver built and
// started), and the worst period while a swap crossfades.
//
// Periods are paced at the audio rate, as a host would call them, so that
// the background levels of the convolvers run as they do in real use. Both
// run their background levels in ordinary threads (no real-time permission
// needed), so that they compare like for like.
//
// usage: zc_engine_bench [seconds per measurement (4)]
#include <zita-convolver.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convolver.h"
#include "processor.h"
#include "responses.h"

namespace {

using zc::engine::Response;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 256;

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Figures {
    double mean_us = 0, worst_us = 0, cpu_us = 0;  // cpu: all threads, per period
};

// Calls `period` once per 256 frames of real time for `periods` periods and
// times each call.
template <typename Period>
Figures Paced(size_t periods, Period period) {
    const auto step = std::chrono::nanoseconds(1'000'000'000LL * kPeriod / kRate);
    std::vector<double> times;
    times.reserve(periods);
    auto next = Clock::now();
    const double cpu_start = CpuSeconds();
    for (size_t i = 0; i < periods; ++i) {
        std::this_thread::sleep_until(next);
        next += step;
        const auto start = Clock::now();
        period(i);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Figures f;
    f.cpu_us = (CpuSeconds() - cpu_start) * 1e6 / static_cast<double>(periods);
    // The first periods fill the levels' pipelines: left out of the figures.
    const size_t skip = std::min<size_t>(periods / 10, 50);
    double sum = 0;
    for (size_t i = skip; i < times.size(); ++i) {
        sum += times[i];
        f.worst_us = std::max(f.worst_us, times[i]);
    }
    f.mean_us = sum / static_cast<double>(times.size() - skip);
    return f;
}

void Signal(std::vector<float>& side, size_t period, int channel) {
    for (size_t i = 0; i < side.size(); ++i)
        side[i] = static_cast<float>(((period * kPeriod + i) * (channel + 3) % 97) / 97.0 - 0.5);
}

Figures BareZita(const Response& r, size_t periods) {
    Convproc proc;
    const uint32_t frames = static_cast<uint32_t>(r.frames());
    if (proc.configure(2, 2, frames, kPeriod, kPeriod, Convproc::MAXPART, 0.5f) != 0 ||
        proc.impdata_create(0, 0, 1, const_cast<float*>(r.channels[0].data()), 0, static_cast<int32_t>(frames)) ||
        proc.impdata_create(1, 1, 1, const_cast<float*>(r.channels[1].data()), 0, static_cast<int32_t>(frames))) {
        std::fprintf(stderr, "zita-convolver refused the response\n");
        std::exit(1);
    }
    proc.set_options(Convproc::OPT_LATE_CONTIN);
    proc.start_process(0, SCHED_OTHER);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its level threads start
    std::vector<float> in(kPeriod);
    float sink = 0;
    const Figures f = Paced(periods, [&](size_t i) {
        for (int c = 0; c < 2; ++c) {
            Signal(in, i, c);
            std::copy(in.begin(), in.end(), proc.inpdata(c));
        }
        proc.process(false);
        sink += proc.outdata(0)[0] + proc.outdata(1)[kPeriod - 1];
    });
    proc.stop_process();
    while (!proc.check_stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    proc.cleanup();
    if (sink == 12345.0f) std::puts("");  // keeps the output alive
    return f;
}

std::unique_ptr<zc::engine::Program> MakeProgram(const Response& r, double* build_ms) {
    std::string why;
    const auto start = Clock::now();
    auto program = std::make_unique<zc::engine::Program>();
    program->shown_handle = -1;
    program->convolver = zc::engine::Convolver::Create(r, kPeriod, [](zc::engine::LogLevel, const std::string&) {}, &why,
                                                       zc::engine::LevelThreads::kOrdinary);
    if (build_ms) *build_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!program->convolver) {
        std::fprintf(stderr, "no convolver: %s\n", why.c_str());
        std::exit(1);
    }
    return program;
}

struct EngineRun {
    Figures steady;
    double swap_worst_us = 0;
};

// Through the processor, as the plugin runs it. With `swaps`, another
// program is published that many times, evenly spread, and the worst period
// from each publication to the end of its crossfade is kept apart.
EngineRun Engine(const Response& a, const Response& b, size_t periods, int swaps) {
    zc::engine::Processor processor({kRate, kPeriod, true});
    processor.Publish(MakeProgram(a, nullptr));
    std::vector<float> in[2] = {std::vector<float>(kPeriod), std::vector<float>(kPeriod)};
    std::vector<float> out[2] = {std::vector<float>(kPeriod), std::vector<float>(kPeriod)};
    zc::engine::Processor::Block block{{in[0].data(), in[1].data()}, {out[0].data(), out[1].data()}};
    // Programs for the swaps are built on this thread between periods, as the
    // loading thread would, and published at their period.
    const size_t fade_periods = (processor.fade_frames() + kPeriod - 1) / kPeriod + 1;
    const size_t every = swaps ? periods / static_cast<size_t>(swaps + 1) : periods + 1;
    std::unique_ptr<zc::engine::Program> ready;
    int published = 0;
    EngineRun run;
    run.steady = Paced(periods, [&](size_t i) {
        for (int c = 0; c < 2; ++c) Signal(in[c], i, c);
        processor.Run(block, kPeriod);
    });
    if (swaps == 0) return run;

    // Same again with swaps; the steady figures stay those of the first run.
    auto next = Clock::now();
    const auto step = std::chrono::nanoseconds(1'000'000'000LL * kPeriod / kRate);
    size_t swap_end = 0;
    double worst = 0;
    for (size_t i = 0; i < periods; ++i) {
        // The next program is built once the last crossfade is over, so that
        // a fade's periods are measured without a build beside them.
        if (!ready && published < swaps && i >= swap_end) ready = MakeProgram(published % 2 ? a : b, nullptr);
        processor.Collect();
        std::this_thread::sleep_until(next);
        next += step;
        if (ready && i > 0 && i % every == 0) {
            processor.Publish(std::move(ready));
            ++published;
            swap_end = i + fade_periods;
        }
        for (int c = 0; c < 2; ++c) Signal(in[c], i, c);
        const auto start = Clock::now();
        processor.Run(block, kPeriod);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i < swap_end) worst = std::max(worst, us);
    }
    processor.Collect();
    run.swap_worst_us = worst;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    const size_t periods = std::max<size_t>(100, static_cast<size_t>(seconds * kRate / kPeriod));
    std::printf("stereo responses, %u Hz, %u-frame periods paced in real time, %zu periods per measurement\n", kRate,
                kPeriod, periods);
    std::printf("%-8s %-18s %10s %10s %14s\n", "taps", "", "mean us", "worst us", "all threads us");
    for (size_t taps : {size_t{4096}, size_t{65536}}) {
        const Response a = zc::engine::test::MakeResponse(kRate, 2, taps, 1);
        const Response b = zc::engine::test::MakeResponse(kRate, 2, taps, 2);
        const Figures bare = BareZita(a, periods);
        const EngineRun engine = Engine(a, b, periods, 8);
        std::printf("%-8zu %-18s %10.1f %10.1f %14.1f\n", taps, "bare zita", bare.mean_us, bare.worst_us, bare.cpu_us);
        std::printf("%-8zu %-18s %10.1f %10.1f %14.1f   overhead %+.1f %% (mean), %+.1f %% (all threads)\n", taps,
                    "engine", engine.steady.mean_us, engine.steady.worst_us, engine.steady.cpu_us,
                    100.0 * (engine.steady.mean_us / bare.mean_us - 1), 100.0 * (engine.steady.cpu_us / bare.cpu_us - 1));
        std::printf("%-8zu %-18s %10s %10.1f %14s   %.2f x the engine's mean (8 swaps)\n", taps, "during a swap", "",
                    engine.swap_worst_us, "", engine.swap_worst_us / engine.steady.mean_us);
        double build_min = 1e9, build_max = 0;
        for (int i = 0; i < 5; ++i) {
            double ms = 0;
            MakeProgram(i % 2 ? a : b, &ms);
            build_min = std::min(build_min, ms), build_max = std::max(build_max, ms);
        }
        std::printf("%-8zu %-18s %.2f to %.2f ms (5 builds: a convolver configured, loaded and started)\n", taps,
                    "prepare a swap", build_min, build_max);
    }
    return 0;
}
