// SPDX-License-Identifier: MIT
#include "session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>

#include "errors.h"
#include "zurocontrol.h"

namespace zcctl {

namespace fs = std::filesystem;

// Purely textual after the current directory is prefixed: from /home/u, "../x/./y" gives
// /home/x/y, and the path need not exist.
std::string AbsolutePath(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) throw Failure("cannot make " + path + " an absolute path: " + ec.message());
    return absolute.lexically_normal().string();
}

namespace {

// An empty directory of our own, removed again when the start is over.
class PrivateDirectory {
public:
    PrivateDirectory() {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) throw Failure("no temporary directory to start the library in: " + ec.message());
        std::string pattern = (base / "zcctl-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
        // If it fails, the constructor throws and the destructor does not run, so there is nothing
        // to remove.
        if (!mkdtemp(pattern.data()))
            throw Failure("cannot create a private directory to start the library in: " +
                          std::string(std::strerror(errno)));
        path_ = pattern;
    }
    // rmdir removes only an empty directory, and its result is ignored.
    ~PrivateDirectory() { ::rmdir(path_.c_str()); }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

LibrarySession::LibrarySession(const std::string& scan_dir) {
    std::error_code ec;
    const fs::path saved = fs::current_path(ec);
    // The current directory may itself have been deleted; the way back then goes to "/".
    const bool have_saved = !ec;

    // Declared at constructor scope so that the directory outlives the start and is removed only
    // after the process has moved out of it again.
    std::optional<PrivateDirectory> scratch;
    std::string start_dir = AbsolutePath(scan_dir);
    if (start_dir.empty()) {
        scratch.emplace();
        start_dir = scratch->path();
    }
    if (::chdir(start_dir.c_str()) != 0)
        throw Failure("cannot enter " + start_dir + " to start the library: " + std::strerror(errno));
    // The status is kept, not acted on, until the old directory is restored, so a failed start
    // also leaves the caller where it was.
    const int32_t status = ZCInitialise();
    // Back where the user was (or somewhere that exists, if that is gone).
    if (::chdir(have_saved ? saved.c_str() : "/") != 0) std::ignore = ::chdir("/");
    if (status != StatusOk) FailStatus("starting the library", status);
    started_ = true;
}

LibrarySession::~LibrarySession() {
    // Covers scopes left without Stop(), such as by an exception; the status is dropped because a
    // destructor must not throw.
    if (started_) ZCUninitialise();
}

void LibrarySession::Stop() {
    if (!started_) return;
    // Cleared before the call, so that a stop that throws is not repeated by the destructor and a
    // second Stop() does nothing.
    started_ = false;
    CheckStatus("stopping the library", ZCUninitialise());
}

}  // namespace zcctl
