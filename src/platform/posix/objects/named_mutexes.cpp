// SPDX-License-Identifier: MIT
#include "platform/posix/objects/named_mutexes.h"

#include "host/host.h"
#include "platform/posix/files/host_locations.h"

namespace zc::posix {

// Turns a mutex name into one shared MutexState whose lock file is named after the escaped mutex
// name. Open looks the name up under mutex_ in a map of weak pointers, so callers share a state
// for as long as one of them keeps it alive. Otherwise it checks the directory, opens the file and
// only then publishes the new state. Refusal reads the reason left by Open under the same lock.
std::string NamedMutexes::LockFileName(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string file;
    for (unsigned char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || (c == '.' && !file.empty());
        if (plain) {
            file += static_cast<char>(c);
        } else {
            // A backslash (0x5C) becomes %5C, and the name ".." becomes "%2E." before the suffix.
            // As % itself is escaped, two different names never give the same file name.
            file += '%';
            file += kHex[c >> 4];
            file += kHex[c & 15];
        }
    }
    return file + ".lock";
}

int32_t NamedMutexes::Open(std::string_view name, std::shared_ptr<MutexState>* out) {
    if (name.empty()) {
        *out = std::make_shared<MutexState>(std::string());
        return kErrorSuccess;
    }
    if (name.size() >= kMaxPath) return kErrorFilenameTooLong;
    std::lock_guard lock(mutex_);
    auto& slot = states_[std::string(name)];
    std::shared_ptr<MutexState> state = slot.lock();
    if (!state) {
        if (!MakeDirectories(directory_, 0700)) return kErrorPathNotFound;
        // Where another user may make, replace or hold the lock file, no
        // lock is ever taken.
        if (const StoreVerdict verdict = JudgeDirectory(directory_, StoreOwners::kCallerOrRoot); !verdict) {
            refusal_ = DescribeDistrust(directory_, verdict);
            return kErrorAccessDenied;
        }
        const std::string path = directory_ + "/" + LockFileName(name);
        state = std::make_shared<MutexState>(path);
        StoreVerdict verdict;
        int32_t rc = state->OpenFile(&verdict);
        refusal_ = DescribeDistrust(path, verdict);
        if (rc != kErrorSuccess) return rc;
        // A failed open returns before this, so the slot stays expired and the next Open of the
        // name tries again.
        slot = state;
    }
    *out = std::move(state);
    return kErrorSuccess;
}

std::string NamedMutexes::Refusal() {
    std::lock_guard lock(mutex_);
    return refusal_;
}

}  // namespace zc::posix
