// SPDX-License-Identifier: MIT
#include "platform/posix/doorbell.h"

#include <fcntl.h>
#include <unistd.h>

namespace zc::posix {

void Doorbell::Open(const std::string& path, bool writable) {
    if (fd_ >= 0) return;
    fd_ = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    writable_ = writable && fd_ >= 0;
}

void Doorbell::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    writable_ = false;
}

void Doorbell::Ring(int64_t seq) {
    if (!writable_) return;
    [[maybe_unused]] ssize_t ignored = pwrite(fd_, &seq, sizeof seq, 0);
}

bool Doorbell::Read(int64_t* seq) const {
    return fd_ >= 0 && pread(fd_, seq, sizeof *seq, 0) == static_cast<ssize_t>(sizeof *seq);
}

}  // namespace zc::posix
