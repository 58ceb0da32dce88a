// SPDX-License-Identifier: MIT
// What the engine makes of an installed filter's data: exactly the bytes of
// its package member, decoded as a WAVE file and checked as a response. The
// delivery plays what this accepts; zcctl check and import tell a package
// author beforehand what it refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dsp/response.h"

namespace zc::engine {

// False with the reason when the engine does not play these `length` bytes.
bool ReadFilterData(const unsigned char* data, size_t length, Response* out, std::string* why);

struct MemberVerdict {
    bool ok = false;
    std::string reason;  // why not, when not ok
    // What would play, when ok.
    int channels = 0;
    size_t frames = 0;
    uint32_t rate = 0;
};
MemberVerdict InspectMember(const unsigned char* data, size_t length);

}  // namespace zc::engine
