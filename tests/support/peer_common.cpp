// SPDX-License-Identifier: MIT
// The parts of the peer runner that do not depend on the platform.
#include "support/peer.h"

namespace zc::test {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Left(Clock::time_point deadline) {
    // Whole milliseconds, cut off and not rounded: 2.9 ms left gives 2 and 0.9 ms gives 0, so the
    // last fraction already counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // On POSIX, Pump hands this to poll, where a negative timeout waits without limit, so a passed
    // deadline has to become 0.
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

Peer::Options WithEnv(const Peer::Env& env) {
    Peer::Options options;
    options.env = env;
    return options;
}

}  // namespace

Peer::Peer(const std::vector<std::string>& args, const Env& env) { Start(PeerPath(), args, WithEnv(env)); }

Peer::Peer(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    Start(program, args, WithEnv(env));
}

Peer::Peer(const std::string& program, const std::vector<std::string>& args, const Options& options) {
    Start(program, args, options);
}

std::optional<std::string> Peer::ReadLine(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // out_ keeps its text for out(), so consumed_ alone marks what was handed out. With "a", a
        // newline and "bc" buffered, the first call returns "a" and moves consumed_ to 2; the next
        // finds no newline and has to pump.
        const size_t newline = out_.find('\n', consumed_);
        if (newline != std::string::npos) {
            std::string line = out_.substr(consumed_, newline - consumed_);
            consumed_ = newline + 1;
#if defined(_WIN32)
            // A peer whose output went through a text-mode stream ends lines
            // with CR LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
            return line;
        }
        // Checked after the search, so a buffered line is returned even with a timeout of 0.
        // Trailing text without a newline is not returned as a line; it stays visible in out().
        if (out_fd_ < 0 || Left(deadline).count() == 0) return std::nullopt;
        Pump(Left(deadline));
    }
}

::testing::AssertionResult Peer::Expect(const std::string& line, std::chrono::milliseconds timeout) {
    std::optional<std::string> got = ReadLine(timeout);
    if (!got) {
        return ::testing::AssertionFailure() << "peer " << pid_ << ": expected \"" << line << "\", got "
                                             << (out_fd_ < 0 ? "end of output" : "nothing within the timeout");
    }
    // The line is consumed even when it differs, so the next Expect looks at the one after it.
    if (*got != line) {
        return ::testing::AssertionFailure() << "peer " << pid_ << ": expected \"" << line << "\", got \"" << *got
                                             << "\"";
    }
    return ::testing::AssertionSuccess();
}

std::optional<std::string> Peer::WaitForLine(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // One deadline covers the whole search. Lines that do not match are consumed, and once time is
    // up ReadLine still hands over those already buffered.
    while (std::optional<std::string> line = ReadLine(Left(deadline))) {
        if (match(*line)) return line;
    }
    return std::nullopt;
}

Peer::Result Peer::Finish(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Left(deadline).count() > 0) Pump(Left(deadline));
    // Output still open at the deadline: the child is killed, its pipes end.
    Result result{Wait(Left(deadline)), {}, {}};
    // What a killed child left in the pipes; a descendant that keeps them
    // open is not waited for long.
    const Clock::time_point drained = Clock::now() + std::chrono::seconds(5);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Left(drained).count() > 0) Pump(Left(drained));
    // The whole text, including lines that ReadLine gave out earlier.
    result.out = out_;
    result.err = err_;
    return result;
}

Peer::Result Peer::Run(const std::string& program, const std::vector<std::string>& args, const Options& options,
                       std::chrono::milliseconds timeout) {
    Peer peer(program, args, options);
    // A program that reads its standard input sees the end at once instead of blocking until the
    // timeout.
    peer.CloseInput();
    return peer.Finish(timeout);
}

}  // namespace zc::test
