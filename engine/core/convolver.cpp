// SPDX-License-Identifier: MIT
#include "convolver.h"

#include <sched.h>
#include <zita-convolver.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fftw.h"

// Builds, starts, stops and runs a two-in, two-out partitioned convolution on top of
// zita-convolver. Create checks the quantum and the response, configures the library's Convproc
// and loads the taps, and hands the object out only once Start has seen each level thread that was
// created running. The audio side then fills input, calls Process and reads output, while the
// later partitions are computed in background threads. Start and Stop read the library's state to
// tell when those threads have come up or gone, and one process-wide flag remembers that real-time
// scheduling was refused.
static_assert(ZITA_CONVOLVER_MAJOR_VERSION == 4 && ZITA_CONVOLVER_MINOR_VERSION == 0,
              "the handling of zita-convolver's level threads below is that of version 4.0");

namespace zc::engine {

namespace {

// zita-convolver keeps the state of its levels private, and nothing public
// tells whether a level thread was created or has started. The explicit
// instantiations below name those members (access is not checked for the
// arguments of an explicit instantiation) and hand out pointers to them.
template <typename Tag, typename Tag::type Member>
struct Expose {
    // Defined as a friend, so each instantiation below supplies the body of the MemberOf its tag
    // declares; callers reach it by argument-dependent lookup on the tag.
    friend typename Tag::type MemberOf(Tag) { return Member; }
};
struct LevelsTag {
    using type = Convlevel* (Convproc::*)[Convproc::MAXLEV];
    friend type MemberOf(LevelsTag);
};
struct LevelCountTag {
    using type = uint32_t Convproc::*;
    friend type MemberOf(LevelCountTag);
};
struct LevelStateTag {
    using type = volatile uint32_t Convlevel::*;
    friend type MemberOf(LevelStateTag);
};
struct LevelThreadTag {
    using type = pthread_t Convlevel::*;
    friend type MemberOf(LevelThreadTag);
};
template struct Expose<LevelsTag, &Convproc::_convlev>;
template struct Expose<LevelCountTag, &Convproc::_nlevels>;
template struct Expose<LevelStateTag, &Convlevel::_stat>;
template struct Expose<LevelThreadTag, &Convlevel::_pthr>;

// Convlevel::ST_PROC: set by a level thread as the first thing it does.
constexpr uint32_t kLevelRunning = 2;

uint32_t LevelCount(const Convproc& proc) { return proc.*MemberOf(LevelCountTag{}); }
const Convlevel& Level(const Convproc& proc, uint32_t k) { return *(proc.*MemberOf(LevelsTag{}))[k]; }
bool LevelHasThread(const Convproc& proc, uint32_t k) { return Level(proc, k).*MemberOf(LevelThreadTag{}) != 0; }
bool LevelRunning(const Convproc& proc, uint32_t k) { return Level(proc, k).*MemberOf(LevelStateTag{}) == kLevelRunning; }

// Below the audio threads of JACK (70 and up) and PipeWire (88), above
// everything that is not real-time.
constexpr int kLevelPriority = 40;
// A thread that was created starts within this; past it something is wrong.
constexpr auto kThreadTimeout = std::chrono::seconds(10);

// Once real-time threads were refused, later convolvers do not ask again.
std::atomic<bool> g_realtime_refused{false};

template <typename Done>
bool PollUntil(Done done, std::chrono::microseconds step) {
    // A steady clock, so setting the system time can neither shorten nor stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + kThreadTimeout;
    // The condition is tested before the deadline, so one that already holds succeeds without
    // sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0, but 96 & 95 is
// 64. Zero would pass that test too, hence the first check.
bool IsPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

Convolver::Convolver(uint32_t quantum, LogSink log, LevelThreads threads)
    : quantum_(quantum), log_(std::move(log)), threads_(threads) {}

std::unique_ptr<Convolver> Convolver::Create(const Response& response, uint32_t quantum, const LogSink& log,
                                             std::string* why, LevelThreads threads) {
    if (!IsPowerOfTwo(quantum) || quantum < kMinQuantum || quantum > kMaxQuantum) {
        *why = "quantum " + std::to_string(quantum) + " is not a power of two from 64 to 8192";
        return nullptr;
    }
    const size_t frames = response.frames();
    // The routing's value doubles as its channel count; the switch below relies on this when it
    // indexes the channels.
    if (frames == 0 || frames > kMaxResponseFrames || response.channel_count() != static_cast<int>(response.routing)) {
        *why = "the response cannot be convolved (" + Describe(response) + ")";
        return nullptr;
    }
    // zita-convolver makes FFTW plans, and FFTW's planner may not run in two threads at once by
    // default.
    MakeFftwPlannerThreadSafe();

    std::unique_ptr<Convolver> convolver(new Convolver(quantum, log, threads));
    convolver->proc_ = std::make_unique<Convproc>();
    Convproc& proc = *convolver->proc_;
    // The share of the 2x2 input-output paths in use: four of four for true stereo, two of four
    // otherwise.
    const float density = response.routing == Routing::kTrueStereo ? 1.0f : 0.5f;
    // The quantum is also the smallest partition, so the first level delivers its result within
    // the same cycle.
    if (proc.configure(2, 2, static_cast<uint32_t>(frames), quantum, quantum, Convproc::MAXPART, density) != 0) {
        *why = "zita-convolver refused " + Describe(response) + " at quantum " + std::to_string(quantum);
        return nullptr;
    }
    auto create = [&](uint32_t in, uint32_t out, const std::vector<float>& taps) {
        return proc.impdata_create(in, out, 1, const_cast<float*>(taps.data()), 0, static_cast<int32_t>(frames)) == 0;
    };
    bool loaded = false;
    const auto& c = response.channels;
    switch (response.routing) {
        // Mono loads its taps once and links the right-to-right path to them instead of storing a
        // second copy.
        case Routing::kMono: loaded = create(0, 0, c[0]) && proc.impdata_link(0, 0, 1, 1) == 0; break;
        case Routing::kStereo: loaded = create(0, 0, c[0]) && create(1, 1, c[1]); break;
        case Routing::kTrueStereo:
            loaded = create(0, 0, c[0]) && create(0, 1, c[1]) && create(1, 0, c[2]) && create(1, 1, c[3]);
            break;
    }
    if (!loaded) {
        *why = "zita-convolver could not take the response (out of memory?)";
        return nullptr;
    }
    // Without this option the library stops processing by itself after several late cycles in a
    // row.
    proc.set_options(Convproc::OPT_LATE_CONTIN);
    if (!convolver->Start(why)) return nullptr;
    return convolver;
}

bool Convolver::Start(std::string* why) {
    Convproc& proc = *proc_;
    bool realtime = threads_ == LevelThreads::kRealtimeWhenPermitted && !g_realtime_refused.load();
    // Runs at most twice: the second pass has realtime false and so cannot reach the continue.
    for (;;) {
        const int policy = realtime ? SCHED_FIFO : SCHED_OTHER;
        if (proc.start_process(realtime ? kLevelPriority : 0, policy) != 0) {
            *why = "zita-convolver did not start";
            return false;
        }
        // Level 0 runs on the audio thread; every other level has a thread,
        // unless creating it failed.
        uint32_t threads = 0, missing = 0;
        for (uint32_t k = 1; k < LevelCount(proc); ++k) (LevelHasThread(proc, k) ? threads : missing)++;
        // Wait even when a retry will follow: a thread marks itself running as its first act,
        // which would overwrite a stop requested before that, and it would then never end.
        const bool started = PollUntil(
            [&] {
                for (uint32_t k = 1; k < LevelCount(proc); ++k)
                    if (LevelHasThread(proc, k) && !LevelRunning(proc, k)) return false;
                return true;
            },
            std::chrono::microseconds(100));
        if (!started) {
            *why = "zita-convolver's level threads did not start";
            return false;
        }
        if (missing != 0 && realtime) {
            // The exchange comes first, so the refusal is remembered even without a log sink, and
            // only the first convolver to meet it warns.
            if (!g_realtime_refused.exchange(true) && log_)
                log_(LogLevel::kWarning,
                     "no permission for real-time threads: the convolver's background levels run in ordinary threads");
            if (!Stop()) {
                *why = "zita-convolver did not stop";
                return false;
            }
            realtime = false;
            continue;
        }
        if (missing != 0 && log_)
            log_(LogLevel::kWarning, std::to_string(missing) + " background level(s) got no thread and run on the audio thread");
        background_levels_ = threads;
        return true;
    }
}

bool Convolver::Stop() {
    Convproc& proc = *proc_;
    // stop_process only asks the threads to end; check_stop below tells when they have. A
    // convolver that is not running needs neither and counts as stopped.
    if (proc.state() == Convproc::ST_PROC) proc.stop_process();
    if (proc.state() != Convproc::ST_WAIT) return true;
    return PollUntil([&] { return proc.check_stop(); }, std::chrono::milliseconds(1));
}

Convolver::~Convolver() {
    if (!proc_ || proc_->state() == Convproc::ST_IDLE) return;
    if (!Stop()) {
        // cleanup() would wait for ever: better a leak than a hang.
        if (log_) log_(LogLevel::kError, "zita-convolver's level threads did not stop; the convolver is left behind");
        (void)proc_.release();
    }
}

// The configuration and the loaded taps survive a stop, so only the threads are started anew.
bool Convolver::Restart() {
    std::string why;
    if (Stop() && Start(&why)) return true;
    if (log_) log_(LogLevel::kError, "the convolver could not be restarted: " + why);
    return false;
}

// The library moves its position in these buffers as it processes, so fetch the pointers afresh
// for each cycle.
float* Convolver::input(int side) { return proc_->inpdata(static_cast<uint32_t>(side)); }
const float* Convolver::output(int side) const { return proc_->outdata(static_cast<uint32_t>(side)); }

// True when a background level had not finished in time for this cycle. With sync set, the call
// waits for those levels instead.
bool Convolver::Process(bool sync) { return (proc_->process(sync) & Convproc::FL_LATE) != 0; }

}  // namespace zc::engine
