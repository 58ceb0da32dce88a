// SPDX-License-Identifier: MIT
// The named mutexes of one host: every handle to the same name in this
// process shares one MutexState, and with it the one lock file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/posix/objects/kernel_objects.h"

namespace zc::posix {

class NamedMutexes {
public:
    // Lock files go into directory, which must be the caller's (or root's)
    // and writable by its owner alone.
    explicit NamedMutexes(std::string directory) : directory_(std::move(directory)) {}

    // The state of the mutex called name (made on first use), or a Windows
    // error. An empty name makes a mutex of its own, private to the process.
    int32_t Open(std::string_view name, std::shared_ptr<MutexState>* out);

    // The lock file name of a mutex name: safe characters kept, the rest
    // escaped, so that no name can leave the lock directory.
    static std::string LockFileName(std::string_view name);

    // Why the last lock refused was refused, as a sentence naming the
    // directory or file ("" when the last one opened was trusted).
    std::string Refusal();

private:
    std::string directory_;
    std::mutex mutex_;
    std::string refusal_;
    std::unordered_map<std::string, std::weak_ptr<MutexState>> states_;
};

}  // namespace zc::posix
