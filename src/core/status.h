// SPDX-License-Identifier: MIT
// Status codes: the public ones and the resolution's internal results.
#pragma once

#include <cstdint>

#include "zurocontrol.h"

namespace zc {

// Results of the selection resolution; never returned to a client.
inline constexpr int32_t ResolvedBuiltIn = 130;
inline constexpr int32_t ResolvedInstalled = 131;

// "StatusOk" for 0; "Status?" for a code the library does not define.
const char* StatusName(int32_t status);
// The sentence of the status table; empty for an unknown code.
const char* StatusSentence(int32_t status);

}  // namespace zc
