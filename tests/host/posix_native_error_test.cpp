// SPDX-License-Identifier: MIT
// The POSIX host's one translation of errno: what a caller of the host sees
// for each system error, and an honest unknown for the rest; and the calls
// whose Windows counterparts answer a case otherwise.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "host/host.h"
#include "platform/posix/process/native_error.h"
#include "support/store.h"

namespace zc::test {
namespace {

TEST(PosixNativeError, EachSystemErrorHasItsCodeAndTheRestAreUnknown) {
    const struct {
        int error;
        int32_t code;
    } cases[] = {
        {0, kErrorSuccess},
        {EACCES, kErrorAccessDenied},
        {EPERM, kErrorAccessDenied},
        {EROFS, kErrorAccessDenied},
        {EISDIR, kErrorAccessDenied},
        {ENOENT, kErrorFileNotFound},
        {ENOTDIR, kErrorPathNotFound},
        {EMFILE, kErrorTooManyFiles},
        {ENFILE, kErrorTooManyFiles},
        {ENOMEM, kErrorNotEnoughMemory},
        {ENOSPC, kErrorDiskFull},
        {EDQUOT, kErrorDiskFull},
        {ENAMETOOLONG, kErrorFilenameTooLong},
        {ELOOP, kErrorCantResolveName},
        {EBUSY, kErrorBusy},
        // No guess: neither memory nor a missing file.
        {EINVAL, kErrorGenFailure},
        {EIO, kErrorGenFailure},
        {EXDEV, kErrorGenFailure},
        {4242, kErrorGenFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(posix::ErrorFromErrno(c.error), c.code);
    }
}

class PosixCallErrors : public StoreTest {};

TEST_F(PosixCallErrors, CallsAnswerAsTheirWindowsCounterparts) {
    const std::string file = store_.dir() + "/plain";
    std::ofstream(file) << "x";
    char name[kMaxPath];
    HFind find = nullptr;
    // A directory that is not a directory: SetCurrentDirectory says so; a
    // search of a directory that is not there finds no path.
    EXPECT_EQ(host().SetCurrentDirectory(file.c_str()), kErrorDirectory);
    EXPECT_EQ(host().SetCurrentDirectory((store_.dir() + "/missing").c_str()), kErrorFileNotFound);
    EXPECT_EQ(host().FindFirstFile((store_.dir() + "/missing/*.zcf").c_str(), name, &find), kErrorPathNotFound);
    EXPECT_EQ(host().FindFirstFile((file + "/*.zcf").c_str(), name, &find), kErrorPathNotFound);
    EXPECT_EQ(find, nullptr);
}

}  // namespace
}  // namespace zc::test
