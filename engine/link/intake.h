// SPDX-License-Identifier: MIT
// What the library's load callback hands over, read into a filter, and the
// filter made into a program ready to play on one instance. A filter is read
// once, on the delivering thread, and prepared for each instance at its own
// rate on the link's worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dsp/log.h"
#include "dsp/processor.h"
#include "dsp/response.h"
#include "dsp/rooms.h"
#include "zurocontrol.h"

namespace zc::engine {

// What decides that a filter brings nothing new to an instance.
struct FilterIdentity {
    int32_t source = -1;  // ZC_SOURCE_BUILTIN or ZC_SOURCE_INSTALLED; -1 for none yet
    int32_t handle = 0;   // built-in
    size_t length = 0;    // installed: the data's length and digest
    uint64_t digest = 0;
    bool operator==(const FilterIdentity&) const = default;
};

struct IncomingFilter {
    FilterIdentity identity;
    Response response;  // unless pass_through()
    std::string what;   // for log lines: "built-in room 2 (medium) at 48000 Hz"

    // The handle, or -1 for an installed filter.
    int32_t shown_handle() const { return identity.source == ZC_SOURCE_INSTALLED ? -1 : identity.handle; }
    bool pass_through() const { return identity.source == ZC_SOURCE_BUILTIN && identity.handle == kPassThroughHandle; }
};

// The arguments of the load callback, `length` being the exact number of
// bytes at `data`. False with the reason when the engine does not play it:
// an unknown source or handle, data it refuses (dsp/filter_data.h).
bool ReadIncoming(int32_t source, const unsigned char* data, size_t length, int32_t handle, IncomingFilter* out,
                  std::string* why);

// The program that plays a filter at `rate`: the response resampled when
// its rate is another (logged), its convolver built.
std::unique_ptr<Program> PrepareProgram(const IncomingFilter& filter, uint32_t rate, const LogSink& log,
                                        std::string* why);

}  // namespace zc::engine
