// SPDX-License-Identifier: MIT
#include "dsp/filter_data.h"

#include "dsp/response_check.h"
#include "dsp/wave.h"

namespace zc::engine {

// Decodes and then checks a local response, moved to out only once both pass, so a refusal leaves
// the caller's response untouched.
bool ReadFilterData(const unsigned char* data, size_t length, Response* out, std::string* why) {
    Response response;
    if (!DecodeWave(data, length, &response, why) || !CheckResponse(response, why)) return false;
    *out = std::move(response);
    return true;
}

MemberVerdict InspectMember(const unsigned char* data, size_t length) {
    MemberVerdict verdict;
    Response response;
    verdict.ok = ReadFilterData(data, length, &response, &verdict.reason);
    // A refusal leaves channels, frames and rate at zero; the decoded response itself is dropped
    // on return.
    if (verdict.ok) {
        verdict.channels = response.channel_count();
        verdict.frames = response.frames();
        verdict.rate = response.rate;
    }
    return verdict;
}

}  // namespace zc::engine
