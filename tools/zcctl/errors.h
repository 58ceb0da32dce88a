// SPDX-License-Identifier: MIT
// How zcctl reports failure: one line on stderr, one exit code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/status.h"

namespace zcctl {

// Exit codes, documented in every --help and in the manual page.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the library, the store or a file refused
inline constexpr int kExitUsage = 2;    // the command line is wrong
inline constexpr int kExitNoMatch = 3;  // set: stored, but no installed filter matches

// "StatusNoMatchingFilter", or "Status?" for a code the library does not
// define; the sentence is empty for such a code.
using zc::StatusName;
using zc::StatusSentence;
// "StatusPackageOpenFailed (30): the filter package could not be opened as
// a zip archive"
std::string DescribeStatus(int32_t status);

// Windows-style error code of the registry store: "ERROR_ACCESS_DENIED (5):
// access denied".
std::string DescribeHostError(int32_t code);

// Thrown by a command; main prints "zcctl: <what>" and exits with code.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message, int exit_code = kExitFailure)
        : std::runtime_error(message), exit_code_(exit_code) {}
    int exit_code() const { return exit_code_; }

private:
    int exit_code_;
};

// Failure "<context>: <DescribeStatus(status)>".
[[noreturn]] void FailStatus(const std::string& context, int32_t status, int exit_code = kExitFailure);
// Throws unless status is StatusOk.
void CheckStatus(const std::string& context, int32_t status);

}  // namespace zcctl
