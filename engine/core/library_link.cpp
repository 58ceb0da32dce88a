// SPDX-License-Identifier: MIT
#include "library_link.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "zurocontrol.h"

namespace zc::engine {

namespace {

// Held for the library's start and stop; never by the load callback, so
// that stopping the library can wait for a delivery in progress.
std::mutex g_lifecycle;
// Guarded by g_lifecycle together with the count below: it is non-null exactly while the count is
// above zero, apart from the moments inside Acquire and Release.
LibraryLink* g_link_owner = nullptr;
int g_references = 0;

// Guards the link the load callback sees and its instances, for the whole
// of each delivery: deliveries from the watcher thread and from a request
// never interleave, and an instance is not removed in the middle of one.
std::mutex g_deliveries;
// The same object as g_link_owner, but under the other lock, so the callback can find the link
// without touching g_lifecycle.
LibraryLink* g_link = nullptr;

constexpr auto kServicePeriod = std::chrono::milliseconds(10);
// Late cycles are reported at most this often per instance.
constexpr auto kLateReportPeriod = std::chrono::seconds(10);

const char* StatusName(int32_t status) {
    switch (status) {
// Expands to one case per entry of the status list, returning the entry's name as text; the
// sentence goes unused here.
#define ZC_ENGINE_STATUS_NAME(code, name, sentence) \
    case code: return #name;
        ZC_STATUS_LIST(ZC_ENGINE_STATUS_NAME)
#undef ZC_ENGINE_STATUS_NAME
    }
    return "an unknown status";
}

}  // namespace

int32_t ZC_CALL LinkLoadFilter(int32_t source, const unsigned char* data, int32_t handle, int32_t /*flags*/) {
    std::lock_guard lock(g_deliveries);
    // Null before the first Start and after the last Stop; a callback arriving then is answered
    // with 1 and touches no instance.
    if (!g_link) return 1;
    try {
        return g_link->Deliver(source, data, handle);
    } catch (...) {
        return 1;  // out of memory, most likely; nothing crosses into the library
    }
}

LibraryLink& LibraryLink::Acquire(const LogSink& log) {
    std::lock_guard lock(g_lifecycle);
    // Only the call that takes the count from 0 to 1 starts the library, so only that caller's log
    // hears the outcome; later callers share the same link.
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
    // Both answers mean the library can be used, but only StatusOk makes this link responsible for
    // stopping it.
    started_ = status == StatusOk || status == StatusAlreadyInitialised;
    owned_ = status == StatusOk;
    if (!started_) {
        log(LogLevel::kError, std::string("ZuroControl did not start (") + StatusName(status) + ", " +
                                  std::to_string(status) + "): the sound passes through unfiltered");
    } else if (!owned_) {
        log(LogLevel::kInfo, "ZuroControl was started by the host process; it stays started");
    }
    {
        std::lock_guard lock(g_deliveries);
        // Set before the callback is registered, so that a delivery arriving during registration
        // already finds the link.
        g_link = this;
    }
    if (started_) THRegisterLoadFilter(&LinkLoadFilter);
    // Runs even when the library did not start: the instances still need their finished programs
    // collected and their status files written.
    service_ = std::thread([this] { ServiceLoop(); });
}

void LibraryLink::Stop() {
    {
        std::lock_guard lock(service_mutex_);
        // Changed under the mutex the service thread waits with, so the change cannot fall between
        // its test of the flag and its sleep and be missed.
        service_stop_ = true;
    }
    service_wake_.notify_all();
    // Joined while the callback is still registered and before the library stops, so no FollowRate
    // or Report call of the service thread runs past that point. g_deliveries must not be held
    // here, because the thread takes it.
    service_.join();
    if (started_) {
        THRegisterLoadFilter(nullptr);
        // Waits for the watcher thread, and so for a delivery it is making.
        if (owned_) ZCUninitialise();
    }
    std::lock_guard lock(g_deliveries);
    // Taking the lock waits for any delivery still inside LinkLoadFilter, which holds it
    // throughout; a later one finds null. Release may then delete the link.
    g_link = nullptr;
}

void LibraryLink::Attach(Endpoint* endpoint) {
    auto status = std::make_unique<StatusFile>();
    std::lock_guard lock(g_deliveries);
    endpoint->status = std::move(status);
    endpoints_.push_back(endpoint);
}

void LibraryLink::Detach(Endpoint* endpoint) {
    std::lock_guard lock(g_deliveries);
    // Once the lock is released, neither a delivery nor the service thread holds this pointer,
    // since both use endpoints only under the lock.
    std::erase(endpoints_, endpoint);
    endpoint->status.reset();
}

int32_t LibraryLink::FollowRate(uint32_t rate) {
    if (!started_) return StatusNotInitialised;
    int32_t current = 0;
    // The rate is set only if the current one could be read and differs: with 44100 selected and a
    // rate of 48000 it is set, with 48000 selected it is left alone. The request follows in either
    // case.
    if (FilterGetSampleRate(&current) == StatusOk && current != static_cast<int32_t>(rate))
        FilterSetSampleRate(static_cast<int32_t>(rate));
    return RequestCurrent();
}

int32_t LibraryLink::RequestCurrent() { return started_ ? THRequestCurrentFilter() : StatusNotInitialised; }

int32_t LibraryLink::Deliver(int32_t source, const unsigned char* data, int32_t handle) {
    if (endpoints_.empty()) return 1;
    Delivery delivery;
    std::string why;
    if (!ReadDelivery(source, data, handle, &delivery, &why)) {
        for (Endpoint* e : endpoints_) {
            e->log(LogLevel::kError, why + "; the filter playing stays");
            e->report.refusal = why;
            e->report.refusal_at = std::time(nullptr);
        }
        return 1;
    }
    bool all = true;
    // Each instance succeeds or fails alone. If the first takes the filter and the second cannot,
    // the result is 1; when the same filter is delivered again, the first is skipped by its
    // identity and the second tries again.
    for (Endpoint* e : endpoints_) {
        if (e->last == delivery.identity) continue;  // already playing or about to
        // Prepared per instance, because the rate and the quantum can differ between them.
        std::unique_ptr<Program> program =
            Prepare(delivery, e->rate, e->processor->quantum(), e->log, &why);
        if (!program) {
            e->log(LogLevel::kError, "cannot play " + delivery.what + ": " + why + "; the filter playing stays");
            e->report.refusal = "cannot play " + delivery.what + ": " + why;
            e->report.refusal_at = std::time(nullptr);
            all = false;
            continue;
        }
        e->processor->Publish(std::move(program));
        // Recorded only after the program is handed over, so a failed preparation never makes a
        // later delivery look like a repeat.
        e->last = delivery.identity;
        // A refusal stays in the report until another filter is loaded.
        e->report.kind = delivery.pass_through()                           ? "pass-through"
                         : delivery.identity.source == ZC_SOURCE_INSTALLED ? "installed"
                                                                           : "built-in";
        e->report.handle = delivery.identity.source == ZC_SOURCE_INSTALLED ? 0 : delivery.identity.handle;
        e->report.what = delivery.what;
        e->report.refusal.clear();
        // Only marks the speaker and effect as wanted; the service thread's next Report fetches
        // them.
        e->report_selection = delivery.identity.source == ZC_SOURCE_INSTALLED;
        e->log(LogLevel::kInfo, "loaded " + delivery.what);
    }
    return all ? 0 : 1;
}

// The status files: what each instance plays now. An installed filter is
// named by the selection it came for, read here, outside the deliveries'
// lock (a getter may wait for a delivery).
void LibraryLink::Report() {
    bool read_selection = false;
    {
        std::lock_guard lock(g_deliveries);
        for (Endpoint* e : endpoints_) read_selection |= e->report_selection;
    }
    char speaker[ZC_SPEAKER_MODEL_SIZE] = {};
    int32_t effect = 0;
    if (read_selection && started_) {
        // A failed read leaves an empty name instead of whatever the call may have written.
        if (FilterGetSpkModel(speaker) != StatusOk) speaker[0] = '\0';
        speaker[ZC_SPEAKER_MODEL_SIZE - 1] = '\0';
        FilterGetEffectID(&effect);
    }
    std::lock_guard lock(g_deliveries);
    for (Endpoint* e : endpoints_) {
        // A delivery between the two locks can raise the flag when nothing was read above; the
        // flag then stays up for the next pass.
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
        e->report.nonfinite_blocks = e->nonfinite_blocks.load(std::memory_order_relaxed);
        if (e->status) e->status->Publish(e->report);
    }
}

void LibraryLink::ServiceLoop() {
    using Clock = std::chrono::steady_clock;
    auto next_late_report = Clock::now() + kLateReportPeriod;
    std::unique_lock wait(service_mutex_);
    // A timeout returns the predicate's false and runs one pass; a set stop flag ends the loop, at
    // once if it was set during a pass, since the predicate is tested before sleeping.
    while (!service_wake_.wait_for(wait, kServicePeriod, [this] { return service_stop_; })) {
        wait.unlock();
        std::vector<uint32_t> follow;
        const bool report_late = Clock::now() >= next_late_report;
        if (report_late) next_late_report = Clock::now() + kLateReportPeriod;
        {
            std::lock_guard lock(g_deliveries);
            for (Endpoint* e : endpoints_) {
                Processor& p = *e->processor;
                p.Collect();
                // Reads and clears in one step, so a wish the audio thread raises afterwards is
                // kept for the next pass. The rate is copied because the endpoint may be detached
                // before FollowRate runs.
                if (e->follow_rate_wanted.exchange(false)) follow.push_back(e->rate);
                if (p.fell_back_to_fifo() && !e->reported_fallback) {
                    e->reported_fallback = true;
                    e->log(LogLevel::kWarning, "the host sent a block that is not a whole number of " +
                                                   std::to_string(p.quantum()) +
                                                   "-frame quanta after promising them: the latency is now " +
                                                   std::to_string(p.latency()) + " frames");
                }
                const uint64_t late = p.late_cycles();
                // The counter is cumulative and the log gives the difference: 5 reported earlier
                // and 12 now gives 7.
                if (report_late && late != e->reported_late) {
                    e->log(LogLevel::kWarning, std::to_string(late - e->reported_late) +
                                                   " convolver cycle(s) ended late; their output was incomplete");
                    e->reported_late = late;
                }
            }
        }
        // Outside the lock: the request's delivery takes it.
        for (uint32_t rate : follow) FollowRate(rate);
        Report();
        // wait_for needs the mutex held; it was released for the pass so that Stop could set its
        // flag meanwhile.
        wait.lock();
    }
}

}  // namespace zc::engine
