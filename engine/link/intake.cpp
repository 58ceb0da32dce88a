// SPDX-License-Identifier: MIT
#include "link/intake.h"

#include "dsp/filter_data.h"
#include "dsp/resample.h"
#include "dsp/rooms.h"
#include "zurocontrol.h"

namespace zc::engine {

// The rooms the engine synthesises are the library's built-in filters.
static_assert(kPassThroughHandle == ZC_PASS_THROUGH_HANDLE && kRoomCount == ZC_BUILTIN_ROOM_COUNT &&
              kBuiltinRateCount == ZC_BUILTIN_RATE_COUNT);
// Expanded once for each entry of the library's rate list, so a rate changed or reordered on one
// side only stops the build instead of making a handle mean another rate.
#define ZC_SAME_BUILTIN_RATE(index, rate) static_assert(kBuiltinRates[index] == (rate));
ZC_BUILTIN_RATE_LIST(ZC_SAME_BUILTIN_RATE)
#undef ZC_SAME_BUILTIN_RATE

namespace {

// FNV-1a: each byte is xored in before the multiplication, which relies on unsigned wrap-around at
// 64 bits. Empty input gives the starting value.
uint64_t Fnv1a64(const unsigned char* data, size_t size) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
    return hash;
}

}  // namespace

// The filter is built in a local and moved to `out` only at the end, so a refusal leaves `out`
// untouched and fills only `why`.
bool ReadIncoming(int32_t source, const unsigned char* data, size_t length, int32_t handle, IncomingFilter* out,
                  std::string* why) {
    IncomingFilter d;
    d.identity.source = source;
    if (source == ZC_SOURCE_BUILTIN) {
        d.identity.handle = handle;
        int room;
        uint32_t rate;
        if (handle == kPassThroughHandle) {
            d.what = "built-in filter 0 (pass-through)";
        } else if (RoomOfHandle(handle, &room, &rate)) {
            d.response = SynthesiseRoom(room, rate);
            d.what = "built-in filter " + std::to_string(handle) + " (" + RoomModelOf(room).name + " room at " +
                     std::to_string(rate) + " Hz)";
        } else {
            *why = "built-in filter " + std::to_string(handle) + " does not exist (0 to " +
                   std::to_string(kLastBuiltinHandle) + " do)";
            return false;
        }
    } else if (source == ZC_SOURCE_INSTALLED) {
        if (!data) {
            *why = "an installed filter without data";
            return false;
        }
        // ReadFilterData leaves its reason in `why`, and the prefix is then put in front of it.
        if (!ReadFilterData(data, length, &d.response, why)) {
            *why = "installed filter refused: " + *why;
            return false;
        }
        // The passed handle is not stored for installed data, so equality rests on source, length
        // and digest: the same bytes delivered again are skipped by LibraryLink::Prepare.
        d.identity.length = length;
        d.identity.digest = Fnv1a64(data, length);
        d.what = "installed filter (" + Describe(d.response) + ")";
    } else {
        *why = "filter source " + std::to_string(source) + " is unknown";
        return false;
    }
    *out = std::move(d);
    return true;
}

std::unique_ptr<Program> PrepareProgram(const IncomingFilter& filter, uint32_t rate, const LogSink& log,
                                        std::string* why) {
    auto program = std::make_unique<Program>();
    program->shown_handle = filter.shown_handle();
    // Returned without a convolver, and still not null: null is kept for failure.
    if (filter.pass_through()) return program;

    // Points at the filter's own response or at the local `resampled`. The filter itself stays
    // unchanged because Prepare reuses it for endpoints at other rates.
    const Response* response = &filter.response;
    Response resampled;
    if (response->rate != rate) {
        if (!Resample(*response, rate, &resampled, why)) return nullptr;
        if (log)
            log(LogLevel::kInfo, "the response at " + std::to_string(response->rate) + " Hz is resampled to " +
                                     std::to_string(rate) + " Hz (" + std::to_string(resampled.frames()) + " frames)");
        response = &resampled;
    }
    program->convolver = Convolver::Create(*response, why);
    if (!program->convolver) return nullptr;
    return program;
}

}  // namespace zc::engine
