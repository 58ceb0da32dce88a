// SPDX-License-Identifier: MIT
// The POSIX host's one translation of errno into the host's Windows error
// codes. An errno no row names is ERROR_GEN_FAILURE ("the system refused
// the request"): an honest unknown, never a guess that sends the reader
// the wrong way. A call whose Windows counterpart answers a case otherwise
// (a missing directory is ERROR_PATH_NOT_FOUND to a search) says so where
// it calls.
#pragma once

#include <cstdint>

namespace zc::posix {

int32_t ErrorFromErrno(int error);

}  // namespace zc::posix
