// The POSIX host: registry on SQLite, named mutex on flock, events on
// eventfd, change notification through an inotify doorbell.
#pragma once

#include <memory>
#include <string>

#include "frame/host.h"

namespace zc {

// A host whose stores and lock files live in directory (both roots there,
// as with ZC_REGISTRY_DIR). Tests and tools use it for a private store.
std::unique_ptr<Host> CreatePosixHost(const std::string& directory);

}  // namespace zc
