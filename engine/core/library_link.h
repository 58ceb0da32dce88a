// SPDX-License-Identifier: MIT
// The process's one link to ZuroControl, shared by every plugin instance in
// it: one library start, one load callback that fans every delivery out to
// each live instance, and one service thread that deletes what the audio
// threads are done with and does what they may not.
//
// The first instance starts the library. When it answers
// StatusAlreadyInitialised, the host process started it itself; the link
// then uses it and never stops it. The last instance to go unregisters the
// callback and stops the library if the link started it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery.h"
#include "log.h"
#include "processor.h"
#include "status_file.h"

namespace zc::engine {

// One plugin instance as the link sees it.
struct Endpoint {
    Processor* processor = nullptr;
    uint32_t rate = 48000;
    LogSink log;
    // Set by the audio thread when "follow host rate" is switched on; the
    // service thread then sets the selection's rate and asks for the filter.
    std::atomic<bool> follow_rate_wanted{false};
    // Set by the audio thread for the status file.
    std::atomic<uint32_t> cycle{0};
    std::atomic<bool> enabled{true};
    std::atomic<uint64_t> nonfinite_blocks{0};

    // Guarded by the link.
    FilterIdentity last;          // what was last handed to the processor
    uint64_t reported_late = 0;   // service thread
    bool reported_fallback = false;
    EngineReport report;               // what it plays and its last refusal
    bool report_selection = false;     // an installed filter came: its speaker and effect are to be read
    std::unique_ptr<StatusFile> status;  // from Attach to Detach
};

class LibraryLink {
public:
    // The link of this process, made by the first caller; `log` hears how
    // the library start went.
    static LibraryLink& Acquire(const LogSink& log);
    static void Release();

    bool started() const { return started_; }
    void Attach(Endpoint* endpoint);
    void Detach(Endpoint* endpoint);  // waits for a delivery in progress

    // Sets the selection's rate to `rate` when it is another, then asks for
    // the current filter, which reaches every instance. Returns the status
    // of the request (StatusNotInitialised when the library did not start).
    int32_t FollowRate(uint32_t rate);
    int32_t RequestCurrent();

private:
    LibraryLink() = default;
    void Start(const LogSink& log);
    void Stop();
    void ServiceLoop();
    void Report();
    int32_t Deliver(int32_t source, const unsigned char* data, int32_t handle);
    friend int32_t LinkLoadFilter(int32_t source, const unsigned char* data, int32_t handle, int32_t flags);

    bool started_ = false;  // the library runs (ours or the host's)
    bool owned_ = false;    // and we started it
    std::vector<Endpoint*> endpoints_;

    std::mutex service_mutex_;
    std::condition_variable service_wake_;
    bool service_stop_ = false;
    std::thread service_;
};

}  // namespace zc::engine
