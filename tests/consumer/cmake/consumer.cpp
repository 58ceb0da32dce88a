// SPDX-License-Identifier: MIT
// Builds against the installed library through find_package, as C++: starts
// the library, reads the interface version, stops. Run it in an empty
// working directory (a start installs the packages it finds there) with
// ZC_REGISTRY_DIR pointing at a private directory.
#include <cstdio>
#include <cstdlib>

#include <zurocontrol.h>

int main() {
    // Without it the start would write to the user's real store.
    if (std::getenv("ZC_REGISTRY_DIR") == nullptr) {
        std::fprintf(stderr, "consumer: set ZC_REGISTRY_DIR to a private directory\n");
        return 2;
    }
    int32_t status = ZCInitialise();
    if (status != StatusOk) {
        std::fprintf(stderr, "consumer: ZCInitialise returned %d\n", static_cast<int>(status));
        return 1;
    }
    int32_t major = -1;
    int32_t minor = -1;
    status = GetZuroControlVersion(&major, &minor);
    if (status != StatusOk || major != 1 || minor != 0) {
        std::fprintf(stderr, "consumer: GetZuroControlVersion returned %d, version %d.%d\n",
                     static_cast<int>(status), static_cast<int>(major), static_cast<int>(minor));
        ZCUninitialise();
        return 1;
    }
    status = ZCUninitialise();
    if (status != StatusOk) {
        std::fprintf(stderr, "consumer: ZCUninitialise returned %d\n", static_cast<int>(status));
        return 1;
    }
    std::printf("zurocontrol interface %d.%d\n", static_cast<int>(major), static_cast<int>(minor));
    return 0;
}
