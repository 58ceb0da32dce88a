// SPDX-License-Identifier: MIT
// The parts of the peer runner that do not depend on the platform.
#include "support/peer.h"

namespace zc::test {

Peer::Peer(const std::vector<std::string>& args, const Env& env) { Start(PeerPath(), args, env); }

Peer::Peer(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    Start(program, args, env);
}

::testing::AssertionResult Peer::Expect(const std::string& line, std::chrono::milliseconds timeout) {
    std::optional<std::string> got = ReadLine(timeout);
    if (!got) {
        return ::testing::AssertionFailure() << "peer " << pid_ << ": expected \"" << line << "\", got "
                                             << (eof_ ? "end of output" : "nothing within the timeout");
    }
    if (*got != line) {
        return ::testing::AssertionFailure() << "peer " << pid_ << ": expected \"" << line << "\", got \"" << *got
                                             << "\"";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zc::test
