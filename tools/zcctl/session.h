// SPDX-License-Identifier: MIT
// Starting and stopping the library around one command.
#pragma once

#include <string>

namespace zcctl {

// The absolute form of a path the user gave, made before anything changes
// the current directory; "" stays "".
std::string AbsolutePath(const std::string& path);

// Starts the library for the lifetime of the object. A start installs the
// packages of the current directory and its "Filters" sub-directory, so it
// is made from a fresh empty private directory, or from scan_dir when the
// user asked for that scan. The current directory is the caller's again
// when the constructor returns.
class LibrarySession {
public:
    explicit LibrarySession(const std::string& scan_dir);
    ~LibrarySession();
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;

    // Stops the library; throws Failure when the stop fails.
    void Stop();

private:
    bool started_ = false;
};

}  // namespace zcctl
