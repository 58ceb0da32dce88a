// SPDX-License-Identifier: MIT
// The readers of the runtime files that engines and the sink write (zcctl
// engines, zcctl sink status), over arbitrary text of at most the size the
// reader reads. The first byte picks the reader. Besides crashes and
// sanitizer reports it checks that an accepted engine state is in range and
// reads back the same from what zcctl prints of it.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "runtime_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > zcctl::kMaxRuntimeFile) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string why;
    if (data[0] & 1) {
        std::optional<zcctl::SinkStatus> s = zcctl::ParseSinkStatus(text, &why);
        ZC_FUZZ_CHECK(s.has_value() == why.empty());
        if (s) {
            ZC_FUZZ_CHECK(s->pid > 0);
            ZC_FUZZ_CHECK(!s->exists || s->id >= 0);
            ZC_FUZZ_CHECK(s->devices.size() <= 256 && s->streams.size() <= 256 && s->moved <= 256);
        }
        return 0;
    }
    // The seeds are written by the pid 4242.
    std::optional<zcctl::EngineState> s = zcctl::ParseEngineState(text, "engine-4242-0.json", &why);
    ZC_FUZZ_CHECK(s.has_value() == why.empty());
    if (!s) return 0;
    ZC_FUZZ_CHECK(s->pid == 4242 && s->instance == 0);
    ZC_FUZZ_CHECK(s->rate > 0 && s->block >= 0 && s->cycle >= 0 && s->latency >= 0);
    ZC_FUZZ_CHECK(s->kind == "pass-through" || s->kind == "built-in" || s->kind == "installed");
    ZC_FUZZ_CHECK(s->host.size() <= 1024 && s->what.size() <= 1024 && s->refusal.size() <= 1024);
    const std::string printed = zcctl::EngineJson(*s).dump();
    std::optional<zcctl::EngineState> again = zcctl::ParseEngineState(printed, "engine-4242-0.json", &why);
    ZC_FUZZ_CHECK(again.has_value());
    ZC_FUZZ_CHECK(zcctl::EngineJson(*again) == zcctl::EngineJson(*s));
    return 0;
}
