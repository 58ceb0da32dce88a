// SPDX-License-Identifier: MIT
#include "status_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zcsink {

namespace {
// Creates only the last folder of the path, since mkdir makes one level: for
// /run/user/1000/zurocontrol/sink.json that is /run/user/1000/zurocontrol, and its parent must
// exist. A folder already there counts as success.
bool MakeFolderOf(const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "zurocontrol-sink: cannot make %s: %s\n", folder.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}
}  // namespace

std::string DefaultStatusPath() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    // An empty or relative value is treated like an unset one.
    if (run == nullptr || *run != '/') return {};
    return std::string(run) + "/zurocontrol/sink.json";
}

bool WriteStatusFile(const std::string& path, const std::string& text) {
    if (!MakeFolderOf(path)) return false;
    // In the same folder, so the rename stays within one filesystem and replaces the old file in
    // one step.
    const std::string temporary = path + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0;
    // write may take only part of the text, so each round goes on from what is done. An empty text
    // skips the loop and leaves an empty file.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // close can still report a failed write, so it comes before the rename.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "zurocontrol-sink: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        unlink(temporary.c_str());
    }
    return ok;
}

void RemoveStatus(const std::string& path) { unlink(path.c_str()); }

// The lock has a file of its own because WriteStatusFile puts a new file at `path` each time, and
// a lock on the old one would not cover it.
bool LockFor(const std::string& path, std::string* why) {
    const std::string lock_path = path + ".lock";
    if (!MakeFolderOf(lock_path)) {
        *why = "cannot make the folder of " + lock_path;
        return false;
    }
    // Never closed: the lock is the process's.
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = "cannot open " + lock_path + ": " + std::strerror(errno);
        return false;
    }
    // LOCK_NB fails at once with EWOULDBLOCK instead of waiting for the holder.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *why = errno == EWOULDBLOCK ? "another zurocontrol-sink runs for this user already"
                                    : "cannot lock " + lock_path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    return true;
}

}  // namespace zcsink
