// SPDX-License-Identifier: MIT
// Handing the current filter to the engine's load callback.
#pragma once

#include <cstdint>

#include "zurocontrol.h"

namespace zc {

// callback is the value its caller read once; 60 when null.
int32_t DeliverCurrentFilter(ZCLoadFilterCallback callback);

int32_t THRegisterLoadFilter(ZCLoadFilterCallback callback);
int32_t THRequestCurrentFilter();

}  // namespace zc
