// SPDX-License-Identifier: MIT
// A root's doorbell: a tiny file beside the database holding the sequence
// number of the last change announced. Writing it wakes every process that
// watches it with inotify; reading it tells whether anything was announced
// since the last look.
#pragma once

#include <cstdint>
#include <string>

namespace zc::posix {

class Doorbell {
public:
    Doorbell() = default;
    ~Doorbell() { Close(); }
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Opens path (for ringing too when writable); a missing doorbell is no
    // error: reads then report nothing known.
    void Open(const std::string& path, bool writable);
    bool is_open() const { return fd_ >= 0; }
    void Close();

    void Ring(int64_t seq);
    // False when nothing can be read.
    bool Read(int64_t* seq) const;

private:
    int fd_ = -1;
    bool writable_ = false;
};

}  // namespace zc::posix
