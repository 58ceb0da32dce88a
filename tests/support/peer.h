// SPDX-License-Identifier: MIT
// A second process for multi-process tests: runs zc_peer (or another
// program) with scripted actions, reads what it prints line by line with a
// timeout, and never outlives the test: the destructor kills and reaps it.
//
//   Peer peer({"wait-change", "HKCU", "Software\\Zuro", "5000"});
//   ASSERT_TRUE(peer.Expect("armed"));
//   ... write the key ...
//   EXPECT_TRUE(peer.Expect("changed"));
//
// The child inherits the environment (so ZC_REGISTRY_DIR of the test's
// ScopedStore) with the given variables set or, for an empty value, unset.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#if defined(_WIN32) && !defined(SIGKILL)
// Windows has no SIGKILL; Peer::Kill ends the process at once whatever the
// number, and Wait() reports the number it was given.
#define SIGKILL 9
#endif

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zc::test {

class Peer {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

    // Starts zc_peer with args.
    explicit Peer(const std::vector<std::string>& args, const Env& env = {});
    // Starts program (a path) with args.
    Peer(const std::string& program, const std::vector<std::string>& args, const Env& env = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    static std::string PeerPath();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Next line of its standard output without the newline; nothing on
    // timeout or at the end of its output.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kDefaultTimeout);
    // Reads the next line and compares it with line.
    ::testing::AssertionResult Expect(const std::string& line, std::chrono::milliseconds timeout = kDefaultTimeout);

    // Writes a line to its standard input; CloseInput() ends it.
    bool WriteLine(const std::string& line);
    void CloseInput();

    void Kill(int signal);

    struct Exit {
        bool exited = false;    // normal exit with code
        int code = -1;
        int signal = 0;         // killed by this signal
        bool timed_out = false; // still running at the timeout: killed with SIGKILL
    };
    // Reaps it, waiting at most timeout (then SIGKILL).
    Exit Wait(std::chrono::milliseconds timeout = kDefaultTimeout);

private:
    void Start(const std::string& program, const std::vector<std::string>& args, const Env& env);

    pid_t pid_ = -1;
    int in_fd_ = -1;   // its standard input
    int out_fd_ = -1;  // its standard output
    std::string buffered_;
    bool eof_ = false;
    std::optional<Exit> exit_;
};

}  // namespace zc::test
