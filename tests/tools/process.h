// SPDX-License-Identifier: MIT
// Running zcctl (or any program) to its end in the tool tests: its output,
// its exit status. A thin form of the tests' one process runner
// (support/peer.h), which also gives the lines of a long-running command
// as they come.
#pragma once

#include <string>
#include <vector>

#include "support/peer.h"

namespace zc::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// The runner's options (env as Peer::Env), with standard error always
// captured, and a time limit.
struct RunOptions : Peer::Options {
    int timeout_ms = 60000;
};

inline Peer::Options ToPeerOptions(const RunOptions& options) {
    Peer::Options peer = options;
    peer.capture_stderr = true;
    return peer;
}

inline ProcessResult ResultOf(const Peer::Result& r) {
    return ProcessResult{r.exit.exited ? r.exit.code : -1, r.exit.signal, r.out, r.err};
}

// args[0] is the program.
inline ProcessResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return ResultOf(Peer::Run(args[0], rest, ToPeerOptions(options), std::chrono::milliseconds(options.timeout_ms)));
}

}  // namespace zc::test
