// SPDX-License-Identifier: MIT
// The one runner of second processes in the tests: zc_peer with scripted
// actions, zcctl, this very program in a role, any other program, or (POSIX)
// a fork of this process running a function. It reads
// what the child prints line by line with a timeout, and never outlives the
// test: the destructor kills and reaps it.
//
//   Peer peer({"wait-change", "HKCU", "Software\\Zuro", "5000"});
//   ASSERT_TRUE(peer.Expect("armed"));
//   ... write the key ...
//   EXPECT_TRUE(peer.Expect("changed"));
//
//   const Peer::Result r = Peer::Run(zcctl, {"status", "--json"}, {.cwd = work});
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
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zc::test {

// How a Peer starts its program.
struct PeerOptions {
    std::vector<std::pair<std::string, std::string>> env;  // as Peer::Env
    // Start from an empty environment instead of this process's.
    bool clean_env = false;
    // Its working directory; empty for ours.
    std::string cwd;
    // POSIX: run as this user and group 65534, which needs root. The
    // program is opened before the switch, so the user needs no access
    // to the directories above it. Exit code 125 when the switch fails,
    // 126 when the program cannot be run.
    std::optional<uint32_t> uid;
    // POSIX: its standard error on a pipe of its own (err()); otherwise
    // it writes to ours.
    bool capture_stderr = false;
};

class Peer {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

    using Options = PeerOptions;

    // Starts zc_peer with args.
    explicit Peer(const std::vector<std::string>& args, const Env& env = {});
    // Starts program (a path) with args.
    Peer(const std::string& program, const std::vector<std::string>& args, const Env& env = {});
    Peer(const std::string& program, const std::vector<std::string>& args, const Options& options);
#if !defined(_WIN32)
    // Forks this process and runs body in the child, its standard input
    // and output on the pipes; the child ends with body's result and never
    // returns into the test. For what a fork inherits, and for a body that
    // needs this process's state. Of options, uid (switched before body)
    // and capture_stderr apply.
    explicit Peer(const std::function<int()>& body, const Options& options = {});
#endif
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
    // Reads lines until one matches (returned); nothing on timeout or at the
    // end of its output.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout = kDefaultTimeout);
    // Everything it wrote to its standard output so far, read or not yet.
    const std::string& out() const { return out_; }
    // What it wrote to its standard error so far (capture_stderr).
    const std::string& err() const { return err_; }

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

    struct Result {
        Exit exit;
        std::string out;
        std::string err;
    };
    // Reads the rest of its output, then reaps it, all within timeout.
    Result Finish(std::chrono::milliseconds timeout = kDefaultTimeout);
    // Starts program with its standard input at its end and finishes it.
    static Result Run(const std::string& program, const std::vector<std::string>& args, const Options& options = {},
                      std::chrono::milliseconds timeout = kDefaultTimeout);

private:
    void Start(const std::string& program, const std::vector<std::string>& args, const Options& options);
#if !defined(_WIN32)
    // Makes the pipes, has spawn start the child on them (its result: 0 or
    // an errno) and keeps our ends; what names the child in failures.
    using Spawn = std::function<int(const int in[2], const int out[2], const int err[2], pid_t* pid)>;
    void Launch(const std::string& what, const Options& options, const Spawn& spawn);
#endif
    // Reads what the pipes hold within timeout; false at the end of both.
    bool Pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int in_fd_ = -1;   // its standard input
    int out_fd_ = -1;  // its standard output
    int err_fd_ = -1;  // its standard error, with capture_stderr
    std::string out_;       // all of its standard output so far
    size_t consumed_ = 0;   // of out_, handed out as lines
    std::string err_;
    std::optional<Exit> exit_;
};

}  // namespace zc::test
