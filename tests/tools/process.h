// SPDX-License-Identifier: MIT
// Running zcctl (or any program) as a child process: its output, its exit
// status, and for long-running commands its lines as they come.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zc::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> env;  // "NAME=value" added to (or replacing in) ours
    std::string cwd;               // empty: ours
    std::optional<uid_t> uid;      // run as this user (and its group 65534): needs root
    int timeout_ms = 60000;
};

class Child {
public:
    Child(const std::vector<std::string>& args, const RunOptions& options = {}) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> env = Environment(options.env);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls from here to exec.
            dup2(out[1], 1);
            dup2(err[1], 2);
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
            if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
            if (options.uid) {
                if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(*options.uid) != 0) _exit(126);
            }
            std::vector<char*> argv, envp;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Reads until a complete stdout line satisfies match (returned), the
    // output ends, or the time is up (nullopt). Earlier lines stay in out().
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            while (scanned_ < out_.size()) {
                size_t end = out_.find('\n', scanned_);
                if (end == std::string::npos) break;
                std::string line = out_.substr(scanned_, end - scanned_);
                scanned_ = end + 1;
                if (match(line)) return line;
            }
            if (out_fd_ < 0) return std::nullopt;  // stdout closed: no more lines
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return std::nullopt;
            Pump(left);
        }
    }

    void Signal(int signal) { kill(pid_, signal); }

    // Collects the rest of the output and the exit status; kills the child
    // when it does not end in time (the result then says so).
    ProcessResult Wait(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) {
                kill(pid_, SIGKILL);
                left = 5000;
            }
            Pump(left);
        }
        ProcessResult result;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        result.out = out_;
        result.err = err_;
        return result;
    }

private:
    static std::vector<std::string> Environment(const std::vector<std::string>& extra) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (const std::string& x : extra)
                if (x.substr(0, x.find('=') + 1) == entry.substr(0, entry.find('=') + 1)) replaced = true;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Reads what is there within timeout_ms; false when both pipes are closed.
    bool Pump(int timeout_ms) {
        pollfd fds[2];
        int n = 0;
        if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
        if (n == 0) return false;
        int ready = poll(fds, static_cast<nfds_t>(n), timeout_ms);
        if (ready < 0 && errno != EINTR) return false;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            bool is_out = fds[i].fd == out_fd_;
            if (got > 0) {
                (is_out ? out_ : err_).append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                close(fds[i].fd);
                (is_out ? out_fd_ : err_fd_) = -1;
            }
        }
        return out_fd_ >= 0 || err_fd_ >= 0;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_, err_;
    size_t scanned_ = 0;
};

inline ProcessResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    Child child(args, options);
    return child.Wait(options.timeout_ms);
}

}  // namespace zc::test
