// SPDX-License-Identifier: MIT
#include "core/status.h"

namespace zc {

const char* StatusName(int32_t status) {
    switch (status) {
// Each row of ZC_STATUS_LIST becomes one case returning its name as text, so a new row needs no
// edit here.
#define ZC_STATUS_NAME(code, name, sentence) \
    case code:                               \
        return #name;
        ZC_STATUS_LIST(ZC_STATUS_NAME)
#undef ZC_STATUS_NAME
        case ResolvedBuiltIn:
            // The two resolution results are not rows of the list, so they need cases of their
            // own.
            return "ResolvedBuiltIn";
        case ResolvedInstalled:
            return "ResolvedInstalled";
    }
    return "Status?";
}

const char* StatusSentence(int32_t status) {
    switch (status) {
#define ZC_STATUS_SENTENCE(code, name, sentence) \
    case code:                                   \
        return sentence;
        ZC_STATUS_LIST(ZC_STATUS_SENTENCE)
#undef ZC_STATUS_SENTENCE
    }
    // Also reached for 130 and 131, which have a name but no sentence.
    return "";
}

}  // namespace zc
