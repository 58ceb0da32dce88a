// SPDX-License-Identifier: MIT
// The sink's word on itself for zcctl and the settings app:
// $XDG_RUNTIME_DIR/zurocontrol/sink.json, replaced whole on every change
// (a reader never sees half of one) and removed when the sink goes.
#pragma once

#include <string>

namespace zcsink {

// Empty when XDG_RUNTIME_DIR is not set.
std::string DefaultStatusPath();
// Writes a temporary file beside `path` and renames it over `path`; makes
// the folder (mode 0700) when it is missing. False, with the reason on
// stderr, when it could not.
bool WriteStatusFile(const std::string& path, const std::string& text);
void RemoveStatus(const std::string& path);

// Takes the lock <path>.lock for the life of the process; false, with the
// reason, when another process holds it.
bool LockFor(const std::string& path, std::string* why);

}  // namespace zcsink
