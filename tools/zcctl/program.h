// SPDX-License-Identifier: MIT
// Running another program (dpkg-deb, md5sum, systemctl): no shell, to its
// end. POSIX only, as the commands that need it.
#pragma once

#include <string>
#include <vector>

namespace zcctl {

struct ProgramOptions {
    std::string cwd;    // where it runs; empty: here
    bool quiet = false; // its stderr goes to /dev/null instead of ours
    std::string hint;   // added to the failure when it cannot be started, e.g. " (Debian: dpkg)"
};

// Its stdout comes back in out when asked for, and goes to /dev/null
// otherwise. The exit status, or -1 when a signal ended it. Throws Failure
// when it cannot be started.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr, const ProgramOptions& options = {});

}  // namespace zcctl
