// SPDX-License-Identifier: MIT
#include "platform/posix/named_mutexes.h"

#include <sys/stat.h>

#include "host/host.h"
#include "platform/posix/host_locations.h"

namespace zc::posix {

namespace {

// In a directory everyone may write, anyone could make the lock file first
// and hold it for ever: no lock is ever taken there.
bool WorldWritable(const std::string& directory) {
    struct stat st {};
    // A failed stat counts as writable by everyone, so Open refuses a directory it cannot examine.
    return stat(directory.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

// Works byte by byte: "a\b" becomes "a%5Cb.lock". A '%' is itself escaped, as "%25", so two
// different names never share a file.
std::string NamedMutexes::LockFileName(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string file;
    for (unsigned char c : name) {
        // A dot is kept only after the first character: ".." gives "%2E..lock".
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || (c == '.' && !file.empty());
        if (plain) {
            file += static_cast<char>(c);
        } else {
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
    // A first use and a state whose last handle is gone both yield null from lock() and take the
    // creation path. Holding mutex_ throughout keeps two threads from making two states for one
    // name.
    auto& slot = states_[std::string(name)];
    std::shared_ptr<MutexState> state = slot.lock();
    if (!state) {
        if (!MakeDirectories(directory_, 0700)) return kErrorPathNotFound;
        if (WorldWritable(directory_)) return kErrorAccessDenied;
        state = std::make_shared<MutexState>(directory_ + "/" + LockFileName(name));
        int32_t rc = state->OpenFile();
        if (rc != kErrorSuccess) return rc;
        // Stored only once OpenFile succeeded, so after a failure the next Open tries again.
        slot = state;
    }
    *out = std::move(state);
    return kErrorSuccess;
}

}  // namespace zc::posix
