#include "errors.h"

#include "zurocontrol.h"

namespace zcctl {

const char* StatusName(int32_t status) {
    switch (status) {
#define ZCCTL_STATUS_NAME(code, name, sentence) \
    case code:                                  \
        return #name;
        ZC_STATUS_LIST(ZCCTL_STATUS_NAME)
#undef ZCCTL_STATUS_NAME
    }
    return "Status?";
}

const char* StatusSentence(int32_t status) {
    switch (status) {
#define ZCCTL_STATUS_SENTENCE(code, name, sentence) \
    case code:                                      \
        return sentence;
        ZC_STATUS_LIST(ZCCTL_STATUS_SENTENCE)
#undef ZCCTL_STATUS_SENTENCE
    }
    return "";
}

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
        case 2:
            name = "ERROR_FILE_NOT_FOUND", text = "no such key or value";
            break;
        case 3:
            name = "ERROR_PATH_NOT_FOUND", text = "a key on the path does not exist";
            break;
        case 5:
            name = "ERROR_ACCESS_DENIED", text = "access denied";
            break;
        case 6:
            name = "ERROR_INVALID_HANDLE", text = "the key handle is not valid";
            break;
        case 8:
            name = "ERROR_NOT_ENOUGH_MEMORY", text = "not enough memory";
            break;
        case 50:
            name = "ERROR_NOT_SUPPORTED", text = "the store does not support this request";
            break;
        case 87:
            name = "ERROR_INVALID_PARAMETER", text = "the name or path is not valid (an empty component?)";
            break;
        case 234:
            name = "ERROR_MORE_DATA", text = "a name or value did not fit its buffer";
            break;
        case 259:
            name = "ERROR_NO_MORE_ITEMS", text = "no more items";
            break;
        case 1009:
            name = "ERROR_BADDB", text = "the registry store cannot be opened or is damaged";
            break;
        case 1018:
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
