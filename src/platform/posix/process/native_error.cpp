// SPDX-License-Identifier: MIT
#include "platform/posix/process/native_error.h"

#include <errno.h>

#include "host/host.h"

namespace zc::posix {

// Maps by value alone: errno itself is neither read nor changed, so the caller passes the code it
// saved, and 0 comes back as success.
int32_t ErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return kErrorSuccess;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return kErrorAccessDenied;
        // ENOENT doesn't tell a missing last name from a missing directory above it; both become
        // file-not-found here.
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyFiles;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case ELOOP:
            return kErrorCantResolveName;
        case EBUSY:
            return kErrorBusy;
        // EEXIST, EINTR and EAGAIN also end here, so a caller that must tell them apart tests
        // errno before translating.
        default:
            return kErrorGenFailure;
    }
}

}  // namespace zc::posix
