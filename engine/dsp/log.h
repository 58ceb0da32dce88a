// SPDX-License-Identifier: MIT
// Where the engine's messages go: the host's log when it offers one, stderr
// otherwise. Never called on the audio thread.
#pragma once

#include <functional>
#include <string>

namespace zc::engine {

enum class LogLevel { kInfo, kWarning, kError };

using LogSink = std::function<void(LogLevel, const std::string&)>;

// Writes "zurocontrol.lv2: <level>: <text>" to stderr.
void LogToStderr(LogLevel level, const std::string& text);

}  // namespace zc::engine
