// SPDX-License-Identifier: MIT
#include "link/library_link.h"

#include <algorithm>

#include "zurocontrol.h"

namespace zc::engine {

namespace {

// Held for the library's start and stop; never by the load callback, so
// that stopping the library can wait for a delivery in progress.
std::mutex g_lifecycle;
LibraryLink* g_link_owner = nullptr;
int g_references = 0;

// Guards the link the load callback sees, for the whole of each call:
// readings from the watcher thread and from a request never interleave.
std::mutex g_callback;
LibraryLink* g_link = nullptr;


const char* StatusName(int32_t status) {
    switch (status) {
#define ZC_ENGINE_STATUS_NAME(code, name, sentence) \
    case code: return #name;
        ZC_STATUS_LIST(ZC_ENGINE_STATUS_NAME)
#undef ZC_ENGINE_STATUS_NAME
    }
    return "an unknown status";
}

}  // namespace

int32_t ZC_CALL LinkLoadFilter(int32_t source, const unsigned char* data, int32_t handle, int32_t /*flags*/) {
    std::lock_guard lock(g_callback);
    if (!g_link) return 1;
    try {
        return g_link->Receive(source, data, handle);
    } catch (...) {
        return 1;  // out of memory, most likely; nothing crosses into the library
    }
}

LibraryLink& LibraryLink::Acquire(const LogSink& log) {
    std::lock_guard lock(g_lifecycle);
    if (g_references++ == 0) {
        g_link_owner = new LibraryLink;
        g_link_owner->Start(log);
    }
    return *g_link_owner;
}

void LibraryLink::Release() {
    std::lock_guard lock(g_lifecycle);
    if (--g_references > 0) return;
    g_link_owner->Stop();
    delete g_link_owner;
    g_link_owner = nullptr;
}

void LibraryLink::Start(const LogSink& log) {
    const int32_t status = ZCInitialise();
    started_ = status == StatusOk || status == StatusAlreadyInitialised;
    owned_ = status == StatusOk;
    if (!started_) {
        log(LogLevel::kError, std::string("ZuroControl did not start (") + StatusName(status) + ", " +
                                  std::to_string(status) + "): the sound passes through unfiltered");
    } else if (!owned_) {
        log(LogLevel::kInfo, "ZuroControl was started by the host process; it stays started");
    }
    worker_ = std::thread([this] { WorkerLoop(); });
    {
        std::lock_guard lock(g_callback);
        g_link = this;
    }
    if (started_) THRegisterLoadFilter(&LinkLoadFilter);
}

void LibraryLink::Stop() {
    {
        std::lock_guard lock(queue_mutex_);
        stop_ = true;
    }
    Signal();
    prepared_.notify_all();
    worker_.join();
    if (started_) {
        THRegisterLoadFilter(nullptr);
        // Waits for the watcher thread, and so for a delivery it is making.
        if (owned_) ZCUninitialise();
    }
    std::lock_guard lock(g_callback);
    g_link = nullptr;
}

void LibraryLink::Attach(Endpoint* endpoint) {
    std::lock_guard lock(endpoints_mutex_);
    endpoints_.push_back(endpoint);
    attached_.store(endpoints_.size());
}

void LibraryLink::Detach(Endpoint* endpoint) {
    std::lock_guard lock(endpoints_mutex_);
    std::erase(endpoints_, endpoint);
    attached_.store(endpoints_.size());
}

int32_t LibraryLink::FollowRate(uint32_t rate) {
    if (!started_) return StatusNotInitialised;
    int32_t current = 0;
    if (FilterGetSampleRate(&current) == StatusOk && current != static_cast<int32_t>(rate))
        FilterSetSampleRate(static_cast<int32_t>(rate));
    return RequestCurrent();
}

int32_t LibraryLink::RequestCurrent() { return started_ ? THRequestCurrentFilter() : StatusNotInitialised; }

void LibraryLink::WaitPrepared() {
    std::unique_lock lock(queue_mutex_);
    const uint64_t received = received_;
    prepared_.wait(lock, [&] { return stop_ || done_ >= received; });
}

int32_t LibraryLink::Receive(int32_t source, const unsigned char* data, int32_t handle) {
    if (attached_.load() == 0) return 1;
    Job job;
    const bool read = ReadIncoming(source, data, handle, &job.filter, &job.refusal);
    job.read = read;
    {
        std::lock_guard lock(queue_mutex_);
        // Only the latest filter is worth preparing; refusals stay to be logged.
        if (read) std::erase_if(queue_, [](const Job& queued) { return queued.read; });
        job.sequence = ++received_;
        queue_.push_back(std::move(job));
    }
    Signal();
    return read ? 0 : 1;
}

void LibraryLink::Prepare(const IncomingFilter& filter) {
    std::string why;
    for (Endpoint* e : endpoints_) {
        if (e->last == filter.identity) continue;  // already playing or about to
        std::unique_ptr<Program> program = PrepareProgram(filter, e->rate, e->log, &why);
        if (!program) {
            e->last_refusal = "cannot play " + filter.what + ": " + why;
            e->log(LogLevel::kError, e->last_refusal + "; the filter playing stays");
            continue;
        }
        e->processor->Warm(program.get());
        e->processor->Publish(std::move(program));
        e->last = filter.identity;
        e->playing = filter.what;
        e->log(LogLevel::kInfo, "loaded " + filter.what);
    }
}

void LibraryLink::Service(std::vector<uint32_t>* follow) {
    for (Endpoint* e : endpoints_) {
        e->processor->Collect();
        e->processor->Refresh();
        if (e->follow_rate_wanted.exchange(false)) follow->push_back(e->rate);
    }
}

void LibraryLink::WorkerLoop() {
    for (;;) {
        while (sem_wait(&wake_) != 0) {
        }
        std::deque<Job> jobs;
        {
            std::lock_guard lock(queue_mutex_);
            if (stop_) return;
            jobs.swap(queue_);
        }
        std::vector<uint32_t> follow;
        {
            std::lock_guard lock(endpoints_mutex_);
            for (Job& job : jobs) {
                if (job.read) {
                    Prepare(job.filter);
                } else {
                    for (Endpoint* e : endpoints_) {
                        e->last_refusal = job.refusal;
                        e->log(LogLevel::kError, job.refusal + "; the filter playing stays");
                    }
                }
            }
            Service(&follow);
        }
        if (!jobs.empty()) {
            std::lock_guard lock(queue_mutex_);
            done_ = jobs.back().sequence;
            prepared_.notify_all();
        }
        // Unlocked: the request's delivery queues a job.
        for (uint32_t rate : follow) FollowRate(rate);
    }
}

}  // namespace zc::engine
