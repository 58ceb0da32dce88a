// SPDX-License-Identifier: MIT
// Helpers of the POSIX-only host tests: environment variables for a scope,
// file modes, and a forked child that reports a verdict.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "support/peer.h"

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

// What another process reads of a DWORD: "dword N" or the peer's error line.
inline std::string ReadInAnotherProcess(const char* root, const std::string& path, const char* name) {
    Peer peer({"get-dword", root, path, name});
    std::optional<std::string> line = peer.ReadLine();
    peer.Wait();
    return line.value_or("no answer");
}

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

// A forked child (the runner's fork form) running body. body gets a function
// to send lines to the parent and returns its verdict: empty when all went
// well, else what failed.
class ForkedChild {
public:
    using Say = std::function<void(const std::string&)>;

    explicit ForkedChild(const std::function<std::string(const Say&)>& body, const Peer::Options& options = {})
        : peer_(
              [&body] {
                  const Say say = [](const std::string& line) {
                      const std::string text = line + "\n";
                      [[maybe_unused]] ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
                  };
                  std::string verdict;
                  try {
                      verdict = body(say);
                  } catch (...) {
                      verdict = "exception";
                  }
                  say(verdict.empty() ? "PASS" : "FAIL " + verdict);
                  return verdict.empty() ? 0 : 1;
              },
              options) {}

    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return peer_.ReadLine(timeout);
    }

    // The verdict line ("PASS" or "FAIL ...") after any other lines, and
    // the child reaped.
    std::string Verdict() {
        std::string last = "no verdict";
        while (std::optional<std::string> line = ReadLine()) {
            last = *line;
            if (last == "PASS" || last.rfind("FAIL", 0) == 0) break;
        }
        const Peer::Exit exit = peer_.Wait();
        if (last == "no verdict") last += " (exit " + std::to_string(exit.code) + ", signal " + std::to_string(exit.signal) + ")";
        return last;
    }

private:
    Peer peer_;
};

}  // namespace zc::test
