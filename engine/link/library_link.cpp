// SPDX-License-Identifier: MIT
#include "link/library_link.h"

#include <algorithm>
#include <chrono>
#include <ctime>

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

constexpr auto kServicePeriod = std::chrono::milliseconds(10);
// Late cycles are reported at most this often per instance.
constexpr auto kLateReportPeriod = std::chrono::seconds(10);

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

int32_t ZC_CALL LinkLoadFilter(int32_t source, const unsigned char* data, size_t length, int32_t handle,
                               int32_t /*flags*/) {
    std::lock_guard lock(g_callback);
    if (!g_link) return 1;
    try {
        return g_link->Receive(source, data, length, handle);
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
    if (started_) THRegisterLoadFilterEx(&LinkLoadFilter);
}

void LibraryLink::Stop() {
    {
        std::lock_guard lock(queue_mutex_);
        stop_ = true;
    }
    queue_wake_.notify_all();
    prepared_.notify_all();
    worker_.join();
    if (started_) {
        THRegisterLoadFilterEx(nullptr);
        // Waits for the watcher thread, and so for a delivery it is making.
        if (owned_) ZCUninitialise();
    }
    std::lock_guard lock(g_callback);
    g_link = nullptr;
}

void LibraryLink::Attach(Endpoint* endpoint) {
    auto status = std::make_unique<StatusFile>();
    std::lock_guard lock(endpoints_mutex_);
    endpoint->status = std::move(status);
    endpoints_.push_back(endpoint);
    attached_.store(endpoints_.size());
}

void LibraryLink::Detach(Endpoint* endpoint) {
    std::lock_guard lock(endpoints_mutex_);
    std::erase(endpoints_, endpoint);
    attached_.store(endpoints_.size());
    endpoint->status.reset();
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

int32_t LibraryLink::Receive(int32_t source, const unsigned char* data, size_t length, int32_t handle) {
    if (attached_.load() == 0) return 1;
    Job job;
    const bool read = ReadIncoming(source, data, length, handle, &job.filter, &job.refusal);
    job.read = read;
    {
        std::lock_guard lock(queue_mutex_);
        // Only the latest filter is worth preparing; refusals stay to be logged.
        if (read) std::erase_if(queue_, [](const Job& queued) { return queued.read; });
        job.sequence = ++received_;
        queue_.push_back(std::move(job));
    }
    queue_wake_.notify_one();
    return read ? 0 : 1;
}

void LibraryLink::Prepare(const IncomingFilter& filter) {
    std::string why;
    for (Endpoint* e : endpoints_) {
        if (e->last == filter.identity) continue;  // already playing or about to
        std::unique_ptr<Program> program = PrepareProgram(filter, e->rate, e->processor->quantum(), e->log, &why);
        if (!program) {
            e->log(LogLevel::kError, "cannot play " + filter.what + ": " + why + "; the filter playing stays");
            e->report.refusal = "cannot play " + filter.what + ": " + why;
            e->report.refusal_at = std::time(nullptr);
            continue;
        }
        e->processor->Publish(std::move(program));
        e->last = filter.identity;
        // A refusal stays in the report until another filter is loaded.
        const bool installed = filter.identity.source == ZC_SOURCE_INSTALLED;
        e->report.kind = filter.pass_through() ? "pass-through" : installed ? "installed" : "built-in";
        e->report.handle = installed ? 0 : filter.identity.handle;
        e->report.what = filter.what;
        e->report.refusal.clear();
        e->report_selection = installed;
        e->log(LogLevel::kInfo, "loaded " + filter.what);
    }
}

void LibraryLink::Service(bool report_late, std::vector<uint32_t>* follow) {
    for (Endpoint* e : endpoints_) {
        Processor& p = *e->processor;
        p.Collect();
        if (e->follow_rate_wanted.exchange(false)) follow->push_back(e->rate);
        if (p.fell_back_to_fifo() && !e->reported_fallback) {
            e->reported_fallback = true;
            e->log(LogLevel::kWarning, "the host sent a block that is not a whole number of " +
                                           std::to_string(p.quantum()) +
                                           "-frame quanta after promising them: the latency is now " +
                                           std::to_string(p.latency()) + " frames");
        }
        // The first time at once, then as often as late cycles.
        const uint64_t nonfinite = p.nonfinite_quanta();
        if (nonfinite != e->reported_nonfinite && (e->reported_nonfinite == 0 || report_late)) {
            const uint64_t n = nonfinite - e->reported_nonfinite;
            e->log(LogLevel::kError, std::to_string(n) + (n == 1 ? " quantum" : " quanta") +
                                         " of output held values that are not finite numbers: silenced, and the "
                                         "convolver reset");
            e->reported_nonfinite = nonfinite;
        }
        const uint64_t late = p.late_cycles();
        if (report_late && late != e->reported_late) {
            e->log(LogLevel::kWarning,
                   std::to_string(late - e->reported_late) + " convolver cycle(s) ended late; their output was incomplete");
            e->reported_late = late;
        }
    }
}

// The status files: what each instance plays now. An installed filter is
// named by the selection it came for, read here, with no lock of the link
// held (a getter may wait for a delivery, which may wait for the link).
void LibraryLink::Report() {
    bool read_selection = false;
    {
        std::lock_guard lock(endpoints_mutex_);
        for (Endpoint* e : endpoints_) read_selection |= e->report_selection;
    }
    char speaker[ZC_SPEAKER_MODEL_SIZE] = {};
    int32_t effect = 0;
    if (read_selection && started_) {
        if (FilterGetSpkModel(speaker) != StatusOk) speaker[0] = '\0';
        speaker[ZC_SPEAKER_MODEL_SIZE - 1] = '\0';
        FilterGetEffectID(&effect);
    }
    std::lock_guard lock(endpoints_mutex_);
    for (Endpoint* e : endpoints_) {
        if (read_selection && e->report_selection) {
            e->report.speaker = speaker;
            e->report.effect = effect;
            e->report_selection = false;
        }
        const Processor& p = *e->processor;
        e->report.rate = e->rate;
        e->report.block = p.quantum();
        e->report.cycle = e->cycle.load(std::memory_order_relaxed);
        e->report.latency = p.latency();
        e->report.enabled = e->enabled.load(std::memory_order_relaxed);
        e->report.late_cycles = p.late_cycles();
        // The processor's own count: what it silenced never reaches the host.
        e->report.nonfinite_blocks = p.nonfinite_quanta();
        if (e->status) e->status->Publish(e->report);
    }
}

void LibraryLink::WorkerLoop() {
    using Clock = std::chrono::steady_clock;
    auto next_late_report = Clock::now() + kLateReportPeriod;
    std::unique_lock queue(queue_mutex_);
    while (!stop_) {
        if (!queue_.empty()) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            queue.unlock();
            {
                std::lock_guard lock(endpoints_mutex_);
                if (job.read) {
                    Prepare(job.filter);
                } else {
                    for (Endpoint* e : endpoints_) {
                        e->log(LogLevel::kError, job.refusal + "; the filter playing stays");
                        e->report.refusal = job.refusal;
                        e->report.refusal_at = std::time(nullptr);
                    }
                }
            }
            queue.lock();
            done_ = job.sequence;
            prepared_.notify_all();
            continue;
        }
        queue.unlock();
        std::vector<uint32_t> follow;
        const bool report_late = Clock::now() >= next_late_report;
        if (report_late) next_late_report = Clock::now() + kLateReportPeriod;
        {
            std::lock_guard lock(endpoints_mutex_);
            Service(report_late, &follow);
        }
        // Unlocked: the request's delivery queues a job.
        for (uint32_t rate : follow) FollowRate(rate);
        Report();
        queue.lock();
        if (queue_.empty() && !stop_) queue_wake_.wait_for(queue, kServicePeriod);
    }
}

}  // namespace zc::engine
