// SPDX-License-Identifier: MIT
// Last-write times as the registry reports them.
#pragma once

#include <time.h>

#include <cstdint>

namespace zc::posix {

// Now in FILETIME units: 100 ns since 1601-01-01.
inline int64_t NowFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100 + 116444736000000000LL;
}

}  // namespace zc::posix
