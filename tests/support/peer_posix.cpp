// SPDX-License-Identifier: MIT
#include "support/peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

namespace zc::test {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

Peer::Exit Decode(int status) {
    Peer::Exit exit;
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

}  // namespace

std::string Peer::PeerPath() {
#ifdef ZC_PEER_PATH
    return ZC_PEER_PATH;
#else
    return {};
#endif
}

Peer::~Peer() {
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (in_fd_ >= 0) close(in_fd_);
    if (out_fd_ >= 0) close(out_fd_);
}

void Peer::Start(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    if (program.empty()) {
        ADD_FAILURE() << "no peer program was built";
        return;
    }
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return;
    }

    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) variables[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [name, value] : env) {
        if (value.empty()) variables.erase(name);
        else variables[name] = value;
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        close(in[1]);
        close(out[0]);
        return;
    }
    pid_ = pid;
    in_fd_ = in[1];
    out_fd_ = out[0];
    // A peer that exits early must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
}

std::optional<std::string> Peer::ReadLine(std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    while (true) {
        size_t newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        if (eof_ || out_fd_ < 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        int n = poll(&p, 1, RemainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t got = read(out_fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            eof_ = true;
            continue;
        }
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

bool Peer::WriteLine(const std::string& line) {
    if (in_fd_ < 0) return false;
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Peer::CloseInput() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
}

void Peer::Kill(int signal) {
    if (pid_ > 0 && !exit_) ::kill(pid_, signal);
}

Peer::Exit Peer::Wait(std::chrono::milliseconds timeout) {
    if (exit_) return *exit_;
    if (pid_ <= 0) return Exit{};
    Clock::time_point deadline = Clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_ = Decode(status);
            return *exit_;
        }
        if (done < 0 && errno != EINTR) return Exit{};
        if (Clock::now() >= deadline) break;
        timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Exit exit = Decode(status);
    exit.timed_out = true;
    exit_ = exit;
    return exit;
}

}  // namespace zc::test
