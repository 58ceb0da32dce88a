// SPDX-License-Identifier: MIT
#include "errors.h"

#include "host/host.h"
#include "zurocontrol.h"

namespace zcctl {

// Turns library statuses and store error codes into one-line texts of name, number and sentence;
// FailStatus and CheckStatus throw the status texts as a Failure.
std::string DescribeStatus(int32_t status) {
    std::string out = StatusName(status);
    out += " (" + std::to_string(status) + ")";
    const char* sentence = StatusSentence(status);
    out += ": ";
    out += *sentence ? sentence : "a status the library does not define";
    return out;
}

std::string DescribeHostError(int32_t code) {
    const char* name = zc::HostErrorName(code);
    const char* sentence = zc::HostErrorSentence(code);
    // Name and sentence may each be null and have separate fallbacks; a code with neither reads
    // "ERROR (code): the registry store failed".
    return std::string(name ? name : "ERROR") + " (" + std::to_string(code) + "): " +
           (sentence ? sentence : "the registry store failed");
}

void FailStatus(const std::string& context, int32_t status, int exit_code) {
    throw Failure(context + ": " + DescribeStatus(status), exit_code);
}

void CheckStatus(const std::string& context, int32_t status) {
    if (status != StatusOk) FailStatus(context, status);
}

}  // namespace zcctl
