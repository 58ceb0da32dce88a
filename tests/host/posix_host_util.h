// SPDX-License-Identifier: MIT
// Helpers of the POSIX-only host tests: environment variables for a scope,
// file modes, and a forked child that reports back through a pipe.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace zc::test {

class ScopedEnv {
public:
    // value null: unset for the scope.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Permission bits of path, or -1 when it does not exist.
inline int Mode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A forked child running body. body gets a function to send lines to the
// parent and returns its verdict: empty when all went well, else what
// failed. The child never returns into the test.
class ForkedChild {
public:
    using Say = std::function<void(const std::string&)>;

    explicit ForkedChild(const std::function<std::string(const Say&)>& body) {
        int up[2];
        if (pipe(up) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            int out = up[1];
            Say say = [out](const std::string& line) {
                std::string text = line + "\n";
                [[maybe_unused]] ssize_t ignored = write(out, text.data(), text.size());
            };
            std::string verdict;
            try {
                verdict = body(say);
            } catch (...) {
                verdict = "exception";
            }
            say(verdict.empty() ? "PASS" : "FAIL " + verdict);
            _exit(verdict.empty() ? 0 : 1);
        }
        close(up[1]);
        from_child_ = up[0];
    }
    ~ForkedChild() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (from_child_ >= 0) close(from_child_);
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{from_child_, POLLIN, 0};
            int n = poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            char chunk[1024];
            ssize_t got = read(from_child_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // The verdict line ("PASS" or "FAIL ...") after any other lines, and
    // the child reaped.
    std::string Verdict() {
        std::string last = "no verdict";
        while (std::optional<std::string> line = ReadLine()) {
            last = *line;
            if (last == "PASS" || last.rfind("FAIL", 0) == 0) break;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return last;
    }

private:
    pid_t pid_ = -1;
    int from_child_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

}  // namespace zc::test
