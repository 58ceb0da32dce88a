// SPDX-License-Identifier: MIT
// Starting and stopping the library in a process, and the interface version.
#pragma once

#include <cstdint>

namespace zc {

// ZCInitialise: creates the objects under the library lock, publishes the
// started flag, then scans for packages and audits the catalogue.
int32_t StartLibrary();
// ZCUninitialise: the stop sequence under the library lock.
int32_t StopLibrary();
// GetZuroControlVersion: "1.0" read as 1 and 0.
int32_t ReadInterfaceVersion(int32_t* major, int32_t* minor);

}  // namespace zc
