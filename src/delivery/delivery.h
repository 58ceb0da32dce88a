// SPDX-License-Identifier: MIT
// Handing the current filter to the engine's load callback.
#pragma once

#include <cstdint>

#include "core/library_state.h"

namespace zc {

// callback is the value its caller read once; 60 when none is set. Takes
// the registry mutex only while it reads the recorded filter.
int32_t DeliverCurrentFilter(const LoadCallbackForm& callback);

// The internal form of THRequestCurrentFilter: the load callback read once
// and delivered to.
int32_t RequestCurrentFilter();

}  // namespace zc
