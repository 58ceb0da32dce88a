// SPDX-License-Identifier: MIT
#include "errors.h"

#include "host/host.h"
#include "zurocontrol.h"

namespace zcctl {

std::string DescribeStatus(int32_t status) {
    std::string out = StatusName(status);
    out += " (" + std::to_string(status) + ")";
    const char* sentence = StatusSentence(status);
    out += ": ";
    out += *sentence ? sentence : "a status the library does not define";
    return out;
}

std::string DescribeHostError(int32_t code) {
    const char* name = "ERROR";
    const char* text = "the registry store failed";
    switch (code) {
        case zc::kErrorFileNotFound:
            name = "ERROR_FILE_NOT_FOUND", text = "no such key or value";
            break;
        case zc::kErrorPathNotFound:
            name = "ERROR_PATH_NOT_FOUND", text = "a key on the path does not exist";
            break;
        case zc::kErrorAccessDenied:
            name = "ERROR_ACCESS_DENIED", text = "access denied";
            break;
        case zc::kErrorInvalidHandle:
            name = "ERROR_INVALID_HANDLE", text = "the key handle is not valid";
            break;
        case zc::kErrorNotEnoughMemory:
            name = "ERROR_NOT_ENOUGH_MEMORY", text = "not enough memory";
            break;
        case zc::kErrorNotSupported:
            name = "ERROR_NOT_SUPPORTED", text = "the store does not support this request";
            break;
        case zc::kErrorInvalidParameter:
            name = "ERROR_INVALID_PARAMETER", text = "the name or path is not valid (an empty component?)";
            break;
        case zc::kErrorMoreData:
            name = "ERROR_MORE_DATA", text = "a name or value did not fit its buffer";
            break;
        case zc::kErrorNoMoreItems:
            name = "ERROR_NO_MORE_ITEMS", text = "no more items";
            break;
        case zc::kErrorBadDatabase:
            name = "ERROR_BADDB", text = "the registry store cannot be opened or is damaged";
            break;
        case zc::kErrorKeyDeleted:
            name = "ERROR_KEY_DELETED", text = "the key was deleted";
            break;
    }
    return std::string(name) + " (" + std::to_string(code) + "): " + text;
}

void FailStatus(const std::string& context, int32_t status, int exit_code) {
    throw Failure(context + ": " + DescribeStatus(status), exit_code);
}

void CheckStatus(const std::string& context, int32_t status) {
    if (status != StatusOk) FailStatus(context, status);
}

}  // namespace zcctl
