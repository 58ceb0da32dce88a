// SPDX-License-Identifier: MIT
#include "dsp/log.h"

#include <cstdio>

namespace zc::engine {

void LogToStderr(LogLevel level, const std::string& text) {
    const char* name = level == LogLevel::kError ? "error" : level == LogLevel::kWarning ? "warning" : "info";
    // One call per line keeps lines from several threads whole.
    std::fprintf(stderr, "zurocontrol.lv2: %s: %s\n", name, text.c_str());
}

}  // namespace zc::engine
