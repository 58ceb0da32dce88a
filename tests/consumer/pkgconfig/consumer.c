// SPDX-License-Identifier: MIT
/* Builds against the installed library through pkg-config, as plain C99:
 * starts the library, reads the interface version, stops. Run it in an empty
 * working directory (a start installs the packages it finds there) with
 * ZC_REGISTRY_DIR pointing at a private directory. */
#include <stdio.h>
#include <stdlib.h>

#include <zurocontrol.h>

int main(void) {
    int32_t major = -1, minor = -1, status;

    /* Without it the start would write to the user's real store. */
    if (getenv("ZC_REGISTRY_DIR") == NULL) {
        fprintf(stderr, "consumer: set ZC_REGISTRY_DIR to a private directory\n");
        return 2;
    }
    status = ZCInitialise();
    if (status != StatusOk) {
        fprintf(stderr, "consumer: ZCInitialise returned %d\n", (int)status);
        return 1;
    }
    status = GetZuroControlVersion(&major, &minor);
    if (status != StatusOk || major != 1 || minor != 0) {
        fprintf(stderr, "consumer: GetZuroControlVersion returned %d, version %d.%d\n",
                (int)status, (int)major, (int)minor);
        ZCUninitialise();
        return 1;
    }
    status = ZCUninitialise();
    if (status != StatusOk) {
        fprintf(stderr, "consumer: ZCUninitialise returned %d\n", (int)status);
        return 1;
    }
    printf("zurocontrol interface %d.%d\n", (int)major, (int)minor);
    return 0;
}
