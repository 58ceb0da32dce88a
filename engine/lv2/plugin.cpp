// SPDX-License-Identifier: MIT
// The LV2 plugin urn:zurocontrol:convolver: ports and host features on one
// side, the engine's link and processor on the other.
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "dsp/processor.h"
#include "link/library_link.h"
#include "zurocontrol.h"

namespace zc::engine {
namespace {

// Presents the convolver to LV2 hosts through plain C callbacks that cast the handle back to an
// Instance. Instantiation reads the host's features, chooses a quantum, builds the Processor and
// attaches an Endpoint to the shared LibraryLink. The host then connects ports, which are only
// remembered, and each run reads the controls, passes the audio buffers to the Processor and
// writes latency and filter handle back. Run asks for a new rate selection by raising an atomic
// flag in the endpoint and does not call the link itself.
constexpr const char* kUri = "urn:zurocontrol:convolver";

// The values are the port numbers the host passes to connect_port, and they index ports_. Changing
// the order changes the plugin's interface; kPortCount must stay last.
enum Port : uint32_t {
    kInLeft,
    kInRight,
    kOutLeft,
    kOutRight,
    kEnabled,
    kFreewheel,
    kFollowRate,
    kLatency,
    kFilter,
    kPortCount,
};

struct HostFeatures {
    const LV2_URID_Map* map = nullptr;
    const LV2_Log_Log* log = nullptr;
};

HostFeatures ReadFeatures(const LV2_Feature* const* features) {
    HostFeatures found;
    for (const LV2_Feature* const* f = features; f && *f; ++f) {
        const char* uri = (*f)->URI;
        if (!std::strcmp(uri, LV2_URID__map)) found.map = static_cast<const LV2_URID_Map*>((*f)->data);
        if (!std::strcmp(uri, LV2_LOG__log)) found.log = static_cast<const LV2_Log_Log*>((*f)->data);
    }
    return found;
}

class Instance {
public:
    Instance(uint32_t rate, const HostFeatures& host) : host_log_(host.log) {
        if (host.log && host.map) {
            error_ = host.map->map(host.map->handle, LV2_LOG__Error);
            warning_ = host.map->map(host.map->handle, LV2_LOG__Warning);
            note_ = host.map->map(host.map->handle, LV2_LOG__Note);
        } else {
            host_log_ = nullptr;
        }
        endpoint_.rate = rate;
        endpoint_.log = [this](LogLevel level, const std::string& text) { Log(level, text); };
        link_ = &LibraryLink::Acquire(endpoint_.log);
        // Blocks of any length, each convolved within its own run: no latency.
        processor_ = std::make_unique<Processor>(rate, &LibraryLink::SignalLink, link_);
        endpoint_.processor = processor_.get();
        link_->Attach(&endpoint_);
        Log(LogLevel::kInfo, "instance at " + std::to_string(rate) + " Hz, latency 0");
    }

    // Detaching comes first because the endpoint holds a bare pointer to the processor. Release
    // then gives back what the constructor acquired.
    ~Instance() {
        link_->Detach(&endpoint_);
        processor_.reset();
        LibraryLink::Release();
    }

    // Stores the pointer without reading it. Null is allowed and unknown port numbers are ignored.
    void Connect(uint32_t port, void* data) {
        if (port < kPortCount) ports_[port] = static_cast<float*>(data);
    }

    void Activate() {
        processor_->Reset();
        if (activated_) return;
        activated_ = true;
        // The first activation asks for the filter and waits for it, so that
        // it plays from the first block: at the host's rate when "follow
        // host rate" is on (the control's value is there by now), at the
        // rate stored otherwise, which is then left alone.
        following_ = !ports_[kFollowRate] || *ports_[kFollowRate] > 0.5f;
        if (!link_->started()) return;
        std::string note;
        const int32_t status = following_ ? link_->FollowRate(endpoint_.rate, &note) : link_->RequestCurrent();
        if (!note.empty()) {
            link_->NoteRate(&endpoint_, note);
        } else if (status != StatusOk && status != StatusLoadFailed) {  // a refusal has logged why
            Log(LogLevel::kWarning, "the current filter was not delivered: " + DescribeStatus(status) +
                                        "; the sound passes through until it is");
        }
        link_->WaitPrepared();
    }

    void Run(uint32_t frames) {
        auto on = [this](Port port, bool otherwise) { return ports_[port] ? *ports_[port] > 0.5f : otherwise; };
        const bool follow = on(kFollowRate, true);
        if (follow && !following_) {
            endpoint_.follow_rate_wanted.store(true, std::memory_order_relaxed);
            link_->Signal();
        }
        following_ = follow;

        Processor::Block block;
        block.in[0] = ports_[kInLeft];
        block.in[1] = ports_[kInRight];
        block.out[0] = ports_[kOutLeft];
        block.out[1] = ports_[kOutRight];
        // Freewheeling changes nothing: the output is the same offline.
        block.enabled = on(kEnabled, true);
        if (block.in[0] && block.in[1] && block.out[0] && block.out[1]) processor_->Run(block, frames);
        // What the status file says: the worker hears of a change at once.
        const bool cycle_changed = endpoint_.cycle.exchange(frames, std::memory_order_relaxed) != frames;
        const bool enabled_changed = endpoint_.enabled.exchange(block.enabled, std::memory_order_relaxed) != block.enabled;
        if (cycle_changed || enabled_changed) {
            link_->Signal();
        } else {
            link_->Nudge();
        }
        if (ports_[kLatency]) *ports_[kLatency] = static_cast<float>(processor_->latency());
        if (ports_[kFilter]) *ports_[kFilter] = static_cast<float>(processor_->shown_handle());
    }

private:
    void Log(LogLevel level, const std::string& text) {
        if (!host_log_) return LogToStderr(level, text);
        const LV2_URID type = level == LogLevel::kError ? error_ : level == LogLevel::kWarning ? warning_ : note_;
        // The text goes in as an argument, not as the format, so a percent sign in it is printed
        // as it is.
        host_log_->printf(host_log_->handle, type, "zurocontrol.lv2: %s\n", text.c_str());
    }

    const LV2_Log_Log* host_log_;
    LV2_URID error_ = 0, warning_ = 0, note_ = 0;
    std::unique_ptr<Processor> processor_;
    Endpoint endpoint_;
    LibraryLink* link_ = nullptr;
    float* ports_[kPortCount] = {};
    bool activated_ = false;
    bool following_ = true;  // "follow host rate" at the last run
};

LV2_Handle Instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(rate >= kMinRate && rate <= kMaxRate)) return nullptr;
    // An exception must not cross into the host's C code; a null handle tells it that
    // instantiation failed.
    try {
        return new Instance(static_cast<uint32_t>(std::lround(rate)), ReadFeatures(features));
    } catch (...) {
        return nullptr;
    }
}

void ConnectPort(LV2_Handle h, uint32_t port, void* data) { static_cast<Instance*>(h)->Connect(port, data); }
void Activate(LV2_Handle h) { static_cast<Instance*>(h)->Activate(); }
void Run(LV2_Handle h, uint32_t frames) { static_cast<Instance*>(h)->Run(frames); }
void Deactivate(LV2_Handle) {}
void Cleanup(LV2_Handle h) { delete static_cast<Instance*>(h); }
const void* ExtensionData(const char*) { return nullptr; }

// Filled by position, so the callbacks must stay in the order of LV2_Descriptor.
const LV2_Descriptor kDescriptor = {kUri, Instantiate, ConnectPort, Activate, Run, Deactivate, Cleanup, ExtensionData};

}  // namespace
}  // namespace zc::engine

// Hosts ask for index 0, 1 and so on until they get null.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &zc::engine::kDescriptor : nullptr;
}
