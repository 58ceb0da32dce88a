// SPDX-License-Identifier: MIT
#include "dsp/convolver.h"

#include <dirent.h>
#include <sched.h>
#include <zita-convolver.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dsp/fftw.h"

static_assert(ZITA_CONVOLVER_MAJOR_VERSION == 4 && ZITA_CONVOLVER_MINOR_VERSION == 0,
              "the handling of zita-convolver's level threads below is that of version 4.0");

namespace zc::engine {

namespace {

// Below the audio threads of JACK (70 and up) and PipeWire (88), above
// everything that is not real-time.
constexpr int kLevelPriority = 40;
// A thread that was created starts within this; past it something is wrong.
constexpr auto kThreadTimeout = std::chrono::seconds(10);

// Whether this process may create real-time threads: zita-convolver does not
// say when it could not, so it is asked of a thread of our own once.
bool RealtimePermitted() {
    static const bool permitted = [] {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        sched_param param{};
        param.sched_priority = kLevelPriority;
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &param);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_t thread;
        const bool created = pthread_create(&thread, &attr, [](void*) -> void* { return nullptr; }, nullptr) == 0;
        pthread_attr_destroy(&attr);
        if (created) pthread_join(thread, nullptr);
        return created;
    }();
    return permitted;
}
std::atomic<bool> g_realtime_reported{false};

// The threads of this process, by id.
std::set<pid_t> Tasks() {
    std::set<pid_t> tasks;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') tasks.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        closedir(dir);
    }
    return tasks;
}

// Whether a thread sleeps (or is gone): its state in /proc, after the
// command name in parentheses.
bool Sleeping(pid_t task) {
    std::ifstream stat("/proc/self/task/" + std::to_string(task) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t name_end = line.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] == 'S';
}

// Level threads are started one convolver at a time, so that the threads
// that appear are this convolver's.
std::mutex g_starting;

template <typename Done>
bool PollUntil(Done done, std::chrono::microseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + kThreadTimeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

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
    if (frames == 0 || frames > kMaxResponseFrames || response.channel_count() != static_cast<int>(response.routing)) {
        *why = "the response cannot be convolved (" + Describe(response) + ")";
        return nullptr;
    }
    MakeFftwPlannerThreadSafe();

    std::unique_ptr<Convolver> convolver(new Convolver(quantum, log, threads));
    convolver->proc_ = std::make_unique<Convproc>();
    Convproc& proc = *convolver->proc_;
    const float density = response.routing == Routing::kTrueStereo ? 1.0f : 0.5f;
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
    proc.set_options(Convproc::OPT_LATE_CONTIN);
    if (!convolver->Start(why)) return nullptr;
    return convolver;
}

bool Convolver::Start(std::string* why) {
    Convproc& proc = *proc_;
    const bool realtime = threads_ == LevelThreads::kRealtimeWhenPermitted && RealtimePermitted();
    if (threads_ == LevelThreads::kRealtimeWhenPermitted && !realtime && !g_realtime_reported.exchange(true) && log_)
        log_(LogLevel::kWarning, "no permission for real-time threads: the convolver's background levels run in ordinary threads");
    std::lock_guard lock(g_starting);
    const std::set<pid_t> before = Tasks();
    if (proc.start_process(realtime ? kLevelPriority : 0, realtime ? SCHED_FIFO : SCHED_OTHER) != 0) {
        *why = "zita-convolver did not start";
        return false;
    }
    // A level thread's first act is to wait for its first cycle; once every
    // new thread sleeps, each has reached that wait.
    std::vector<pid_t> started;
    for (pid_t task : Tasks())
        if (!before.contains(task)) started.push_back(task);
    const bool running = PollUntil([&] { return std::all_of(started.begin(), started.end(), Sleeping); },
                                   std::chrono::microseconds(100));
    if (!running) {
        *why = "zita-convolver's level threads did not start";
        return false;
    }
    background_levels_ = static_cast<uint32_t>(started.size());
    return true;
}

bool Convolver::Stop() {
    Convproc& proc = *proc_;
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

bool Convolver::Restart() {
    std::string why;
    if (Stop() && Start(&why)) return true;
    if (log_) log_(LogLevel::kError, "the convolver could not be restarted: " + why);
    return false;
}

float* Convolver::input(int side) { return proc_->inpdata(static_cast<uint32_t>(side)); }
const float* Convolver::output(int side) const { return proc_->outdata(static_cast<uint32_t>(side)); }

bool Convolver::Process(bool sync) { return (proc_->process(sync) & Convproc::FL_LATE) != 0; }

}  // namespace zc::engine
