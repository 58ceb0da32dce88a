// SPDX-License-Identifier: MIT
// A stereo convolver over zita-convolver 4, built and torn down off the
// audio thread, processing one quantum at a time on it.
//
// zita-convolver 4 needs handling it does not document, done here through
// its public interface and around it:
// - start_process() does not report that its level threads could not be
//   created (no real-time permission); every level then runs on the audio
//   thread, too early. Whether the process may create real-time threads is
//   asked once of a thread of our own; without, ordinary threads are used.
// - Processing before every level thread has started gives wrong output, and
//   stopping before then leaves cleanup() waiting for ever. Create() and
//   Restart() return only once every thread that start_process() made is
//   asleep, as a level thread is once it has reached its first wait.
// - After five late cycles in a row it stops itself unless OPT_LATE_CONTIN is
//   set; it is always set here.
// - FFTW's planner is not thread-safe; the first Create() makes it so for the
//   whole process.
// - cleanup() polls in 100 ms sleeps; the destructor waits for the threads in
//   1 ms steps first, so that cleanup() finds them stopped.
// - The quantum is a power of two from 16 to 8192, the smallest partition at
//   least the quantum and 64, the largest at most 8192. Partitions here start
//   at the quantum, so the first level runs on the audio thread within the
//   cycle and the convolver adds no latency; the quantum is at least 64.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dsp/log.h"
#include "dsp/response.h"

class Convproc;

namespace zc::engine {

constexpr uint32_t kMinQuantum = 64;
constexpr uint32_t kMaxQuantum = 8192;

// The scheduling of the background level threads: real-time (SCHED_FIFO,
// below the host's audio threads) where the process may, or ordinary.
enum class LevelThreads { kRealtimeWhenPermitted, kOrdinary };

class Convolver {
public:
    // Null with the reason when the response cannot be convolved at this
    // quantum (a power of two from kMinQuantum to kMaxQuantum).
    static std::unique_ptr<Convolver> Create(const Response& response, uint32_t quantum, const LogSink& log,
                                             std::string* why,
                                             LevelThreads threads = LevelThreads::kRealtimeWhenPermitted);
    ~Convolver();
    Convolver(const Convolver&) = delete;
    Convolver& operator=(const Convolver&) = delete;

    uint32_t quantum() const { return quantum_; }
    // Audio thread: fill input(0) and input(1) with a quantum, Process(),
    // then read output(0) and output(1). With sync the background levels are
    // waited for (offline runs): the output is then exact whatever the load.
    // Returns true when a background level was late.
    float* input(int side);
    const float* output(int side) const;
    bool Process(bool sync);

    // Off the audio thread while nothing processes: forgets the input heard
    // so far. False (logged) when the convolver could not be started again.
    bool Restart();

    // Levels that run in threads of their own.
    uint32_t background_levels() const { return background_levels_; }

private:
    Convolver(uint32_t quantum, LogSink log, LevelThreads threads);
    bool Start(std::string* why);
    bool Stop();

    std::unique_ptr<Convproc> proc_;
    uint32_t quantum_;
    uint32_t background_levels_ = 0;
    LogSink log_;
    LevelThreads threads_;
};

}  // namespace zc::engine
