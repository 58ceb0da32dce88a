// SPDX-License-Identifier: MIT
#include "link/library_link.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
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


// Rates an installed entry is likely made at, for the nearest one to a host
// rate no entry is made at.
constexpr uint32_t kCommonRates[] = {8000,  11025, 16000,  22050,  24000,  32000,  44100,  48000, 64000,
                                     88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};

const char* StatusName(int32_t status) {
    switch (status) {
#define ZC_ENGINE_STATUS_NAME(code, name, sentence) \
    case code: return #name;
        ZC_STATUS_LIST(ZC_ENGINE_STATUS_NAME)
#undef ZC_ENGINE_STATUS_NAME
    }
    return "an unknown status";
}

const char* StatusSentence(int32_t status) {
    switch (status) {
#define ZC_ENGINE_STATUS_SENTENCE(code, name, sentence) \
    case code: return sentence;
        ZC_STATUS_LIST(ZC_ENGINE_STATUS_SENTENCE)
#undef ZC_ENGINE_STATUS_SENTENCE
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
    pthread_setname_np(worker_.native_handle(), "zc-link");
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
    Signal();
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

std::string DescribeStatus(int32_t status) {
    return std::string(StatusSentence(status)) + " (" + StatusName(status) + ", " + std::to_string(status) + ")";
}

int32_t LibraryLink::FollowRate(uint32_t rate, std::string* note) {
    if (!started_) return StatusNotInitialised;
    int32_t current = 0;
    if (FilterGetSampleRate(&current) == StatusOk && current != static_cast<int32_t>(rate))
        FilterSetSampleRate(static_cast<int32_t>(rate));
    // An installed class the selection finds nothing for: nothing is
    // installed at this rate for the speaker and effect selected.
    int32_t filter_class = 0, valid = 1;
    if (FilterGetClass(&filter_class) != StatusOk || filter_class != ZC_FILTER_CLASS_INSTALLED ||
        FilterIsValid(&valid) != StatusOk || valid)
        return RequestCurrent();

    // The nearest rate something is installed at, resampled when it plays.
    std::vector<uint32_t> rates(std::begin(kCommonRates), std::end(kCommonRates));
    std::erase(rates, rate);
    std::stable_sort(rates.begin(), rates.end(), [rate](uint32_t a, uint32_t b) {
        const uint32_t da = a > rate ? a - rate : rate - a, db = b > rate ? b - rate : rate - b;
        return da < db || (da == db && a > b);
    });
    const std::string none = DescribeStatus(StatusNoMatchingFilter) + " at " + std::to_string(rate) + " Hz";
    for (uint32_t candidate : rates) {
        if (FilterSetSampleRate(static_cast<int32_t>(candidate)) != StatusOk || FilterIsValid(&valid) != StatusOk ||
            !valid)
            continue;
        if (note)
            *note = none + ": the entry at " + std::to_string(candidate) + " Hz, the nearest, plays resampled";
        return RequestCurrent();
    }
    FilterSetSampleRate(static_cast<int32_t>(rate));
    if (note) *note = none + " nor at any other rate: the sound passes through";
    return StatusNoMatchingFilter;
}

void LibraryLink::NoteRate(Endpoint* endpoint, const std::string& note) {
    std::lock_guard lock(endpoints_mutex_);
    NoteRateLocked(endpoint, note);
}

void LibraryLink::NoteRateLocked(Endpoint* endpoint, const std::string& note) {
    if (endpoint->rate_note == note) return;
    endpoint->rate_note = note;
    endpoint->log(LogLevel::kWarning, note);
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
    Signal();
    return read ? 0 : 1;
}

void LibraryLink::Prepare(const IncomingFilter& filter) {
    std::string why;
    for (Endpoint* e : endpoints_) {
        if (e->last == filter.identity) continue;  // already playing or about to
        std::unique_ptr<Program> program = PrepareProgram(filter, e->rate, e->log, &why);
        if (!program) {
            e->report.refusal = "cannot play " + filter.what + ": " + why;
            e->report.refusal_at = std::time(nullptr);
            e->log(LogLevel::kError, e->report.refusal + "; the filter playing stays");
            continue;
        }
        e->processor->Warm(program.get());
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

bool LibraryLink::Service(std::vector<uint32_t>* follow) {
    bool running = false;
    for (Endpoint* e : endpoints_) {
        Processor& p = *e->processor;
        p.Collect();
        p.Refresh();
        if (e->follow_rate_wanted.exchange(false)) follow->push_back(e->rate);
        const uint64_t nonfinite = p.nonfinite_quanta();
        if (nonfinite != e->reported_nonfinite) {
            const uint64_t n = nonfinite - e->reported_nonfinite;
            e->log(LogLevel::kError, std::to_string(n) + (n == 1 ? " block" : " blocks") +
                                         " of output held values that are not finite numbers: silenced, and the "
                                         "convolver reset");
            e->reported_nonfinite = nonfinite;
        }
        const uint64_t heard = p.heard();
        running |= heard != e->report_heard;
        e->report_heard = heard;
    }
    return running;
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
        e->report.cycle = e->cycle.load(std::memory_order_relaxed);
        e->report.block = std::max(e->report.block, e->report.cycle);
        e->report.latency = p.latency();
        e->report.enabled = e->enabled.load(std::memory_order_relaxed);
        e->report.late_cycles = 0;  // everything is computed within the host's cycle
        // The processor's own count: what it silenced never reaches the host.
        e->report.nonfinite_blocks = p.nonfinite_quanta();
        if (e->status) e->status->Publish(e->report);
    }
}

void LibraryLink::WorkerLoop() {
    bool running = false;
    for (;;) {
        // While audio runs, once a second for the status files' counters;
        // otherwise only when signalled.
        if (running) {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 1;
            while (sem_timedwait(&wake_, &until) != 0 && errno == EINTR) {
            }
        } else {
            idle_.store(true, std::memory_order_relaxed);
            while (sem_wait(&wake_) != 0) {
            }
            idle_.store(false, std::memory_order_relaxed);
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
                        e->report.refusal = job.refusal;
                        e->report.refusal_at = std::time(nullptr);
                        e->log(LogLevel::kError, job.refusal + "; the filter playing stays");
                    }
                }
            }
            running = Service(&follow);
        }
        if (!jobs.empty()) {
            {
                std::lock_guard lock(queue_mutex_);
                done_ = jobs.back().sequence;
                prepared_.notify_all();
            }
            // A preparation's pieces (the member read, the response decoded
            // and resampled) leave free pages the allocator would keep
            // resident in the host's process: 1.3 MB at 65,536 taps.
            jobs.clear();
#if defined(__GLIBC__)
            malloc_trim(0);
#endif
        }
        // Unlocked: the request's delivery queues a job.
        for (uint32_t rate : follow) {
            std::string note;
            FollowRate(rate, &note);
            if (note.empty()) continue;
            std::lock_guard lock(endpoints_mutex_);
            for (Endpoint* e : endpoints_)
                if (e->rate == rate) NoteRateLocked(e, note);
        }
        Report();
    }
}

}  // namespace zc::engine
