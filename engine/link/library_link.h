// SPDX-License-Identifier: MIT
// The process's one link to ZuroControl, shared by every plugin instance in
// it: one library start, one load callback, and one worker thread that
// prepares what the callback received for each live instance (built, and
// warmed with the instance's recent input), deletes what the audio threads
// are done with and does what they may not. The worker sleeps until it is
// signalled: by the callback, by an audio thread (a semaphore post, which is
// real-time safe), or by the link's stop; while audio runs it also wakes once
// a second to refresh the status files. An idle engine wakes nothing.
//
// The load callback only reads what it is handed (the WAVE decoded, a
// built-in room synthesised) and queues it: the library's watcher thread,
// which delivers, is never held while a convolver is built and its threads
// start. Its answer says whether the filter was read; a refusal there is the
// delivery's status 60.
//
// The first instance starts the library. When it answers
// StatusAlreadyInitialised, the host process started it itself; the link
// then uses it and never stops it. The last instance to go unregisters the
// callback and stops the library if the link started it.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/log.h"
#include "dsp/processor.h"
#include "link/intake.h"
#include "link/status_file.h"

namespace zc::engine {

// One plugin instance as the link sees it.
struct Endpoint {
    Processor* processor = nullptr;
    uint32_t rate = 48000;
    LogSink log;
    // Set by the audio thread when "follow host rate" is switched on, before
    // it signals the worker, which then sets the selection's rate and asks
    // for the filter.
    std::atomic<bool> follow_rate_wanted{false};
    // Set by the audio thread for the status file.
    std::atomic<uint32_t> cycle{0};
    std::atomic<bool> enabled{true};

    // The worker's, under the endpoints' lock.
    FilterIdentity last;  // what was last handed to the processor
    uint64_t reported_nonfinite = 0;
    uint64_t report_heard = 0;  // the processor's frames heard at the last look
    std::string rate_note;               // the last word on the rate followed, logged once
    EngineReport report;                 // what it plays and its last refusal
    bool report_selection = false;       // an installed filter came: its speaker and effect are to be read
    std::unique_ptr<StatusFile> status;  // from Attach to Detach
};

// "no installed filter matches the selection (StatusNoMatchingFilter, 40)".
std::string DescribeStatus(int32_t status);

class LibraryLink {
public:
    // The link of this process, made by the first caller; `log` hears how
    // the library start went.
    static LibraryLink& Acquire(const LogSink& log);
    static void Release();

    bool started() const { return started_; }
    void Attach(Endpoint* endpoint);
    void Detach(Endpoint* endpoint);  // waits for a preparation in progress

    // Sets the selection's rate to `rate` when it is another, then asks for
    // the current filter, which reaches every instance. When nothing is
    // installed at that rate for the speaker and effect selected, selects
    // the nearest rate something is installed at (played resampled), and
    // says so in `note`. Returns the status of the request
    // (StatusNotInitialised when the library did not start).
    int32_t FollowRate(uint32_t rate, std::string* note);
    // Logs FollowRate's note to the instance unless it was the last one.
    void NoteRate(Endpoint* endpoint, const std::string& note);
    int32_t RequestCurrent();
    // Returns once the worker has prepared every filter received so far.
    void WaitPrepared();
    // Any thread, the audio thread included: wakes the worker.
    void Signal() { sem_post(&wake_); }
    // The audio thread, every run: wakes the worker when it sleeps for want
    // of audio, so that it watches the status again.
    void Nudge() {
        if (idle_.load(std::memory_order_relaxed) && idle_.exchange(false, std::memory_order_relaxed)) Signal();
    }
    // For Processor's retired callback: `link` is the LibraryLink.
    static void SignalLink(void* link) { static_cast<LibraryLink*>(link)->Signal(); }

private:
    // A filter read by the load callback, or the reason it was refused.
    struct Job {
        uint64_t sequence = 0;
        bool read = false;
        IncomingFilter filter;
        std::string refusal;
    };

    LibraryLink() { sem_init(&wake_, 0, 0); }
    ~LibraryLink() { sem_destroy(&wake_); }
    void Start(const LogSink& log);
    void Stop();
    int32_t Receive(int32_t source, const unsigned char* data, size_t length, int32_t handle);
    void WorkerLoop();
    void Prepare(const IncomingFilter& filter);
    // Collects, tops up, logs what the audio threads counted; true while
    // any of them runs.
    bool Service(std::vector<uint32_t>* follow);
    void Report();
    void NoteRateLocked(Endpoint* endpoint, const std::string& note);
    friend int32_t LinkLoadFilter(int32_t source, const unsigned char* data, size_t length, int32_t handle,
                                  int32_t flags);

    bool started_ = false;  // the library runs (ours or the host's)
    bool owned_ = false;    // and we started it

    // Held by the worker while it prepares, so that an instance is not
    // removed in the middle of a preparation.
    std::mutex endpoints_mutex_;
    std::vector<Endpoint*> endpoints_;
    std::atomic<size_t> attached_{0};

    sem_t wake_;
    std::atomic<bool> idle_{false};  // the worker waits only to be signalled
    std::mutex queue_mutex_;
    std::condition_variable prepared_;
    std::deque<Job> queue_;
    uint64_t received_ = 0;  // jobs queued so far
    uint64_t done_ = 0;      // and finished by the worker
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace zc::engine
