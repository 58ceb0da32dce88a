// SPDX-License-Identifier: MIT
#include "files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"

namespace zcctl {

// Builds a file's new contents under a temporary name in the target's own directory, then renames
// it over the target. The constructor creates the file, Write replaces its contents, and Commit
// comes last. Without a successful Commit the destructor removes the temporary.
ReplacementFile::ReplacementFile(const std::string& target) : target_(target) {
    std::string pattern = target + ".tmp-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw Failure("cannot create a file beside " + target + ": " + std::strerror(errno));
    ::close(fd);
    path_ = pattern;
    // mkstemp makes it private; the result is an ordinary new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(path_.c_str(), 0666 & ~mask);
}

ReplacementFile::~ReplacementFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

void ReplacementFile::Write(const void* data, size_t size) {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (!file) throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
    const bool written = std::fwrite(data, 1, size, file) == size;
    // fclose may change errno, so the cause of a short write is kept first.
    const int saved = errno;
    if (std::fclose(file) != 0 || !written)
        throw Failure("cannot write " + path_ + ": " + std::strerror(written ? errno : saved));
}

void ReplacementFile::Commit() {
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        throw Failure("cannot write " + target_ + ": " + std::strerror(errno));
    // An empty path_ tells the destructor that nothing is left to remove.
    path_.clear();
}

}  // namespace zcctl
