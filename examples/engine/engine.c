// SPDX-License-Identifier: MIT
/*
 * The smallest engine: registers a load callback with ZuroControl and logs
 * every filter it receives until SIGINT or SIGTERM. The engine that plays
 * them is the LV2 plugin in engine/.
 *
 * Built-in filters arrive as a handle. Installed filters arrive as bytes
 * with their exact length: they are RIFF WAVE files, whose header claims a
 * length of its own (8 + the 32-bit size at offset 4), which is believed only
 * as far as the bytes delivered reach. This engine reads the header, its
 * format chunk and the name in a LIST/INFO chunk, and logs them.
 *
 * Usage: zc_sample_engine    (run it where the library may scan for packages:
 *                             a start installs the *.zcf found there)
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zurocontrol.h"

/* Beyond this a delivery is not taken for a filter. */
#define MAX_WAVE_BYTES (64UL << 20)

static void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void log_line(const char *format, ...) {
    /* Deliveries can come from the library's watcher thread and from the
     * thread that asked for one; keep their lines whole. */
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    struct timespec now;
    struct tm local;
    char stamp[16];
    va_list args;

    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &local);
    strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    pthread_mutex_lock(&lock);
    printf("[engine %s.%03ld] ", stamp, now.tv_nsec / 1000000L);
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
    pthread_mutex_unlock(&lock);
}

/* FNV-1a, to show that the bytes are the ones in the package. */
static unsigned long fnv1a(const unsigned char *data, size_t size) {
    unsigned long hash = 2166136261UL;
    size_t i;
    for (i = 0; i < size; ++i) hash = ((hash ^ data[i]) * 16777619UL) & 0xFFFFFFFFUL;
    return hash;
}

static unsigned long le32(const unsigned char *p) {
    return (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 | (unsigned long)p[3] << 24;
}
static unsigned le16(const unsigned char *p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }

static int32_t ZC_CALL load_filter(int32_t source, const unsigned char *data, size_t held, int32_t handle,
                                   int32_t flags) {
    unsigned long length, pos, data_bytes = 0;
    unsigned format = 0, channels = 0, bits = 0;
    unsigned long rate = 0;
    const char *name = "";
    int name_length = 0;
    (void)flags;

    if (source == ZC_SOURCE_BUILTIN) {
        log_line("built-in filter %d", (int)handle);
        return 0;
    }
    if (source != ZC_SOURCE_INSTALLED || !data) {
        log_line("filter of unknown source %d refused", (int)source);
        return 1;
    }
    if (held < 12 || memcmp(data, "RIFF", 4) != 0) {
        log_line("installed filter that is not a RIFF WAVE file: refused");
        return 1;
    }
    length = le32(data + 4) + 8;
    if (length > held) {
        log_line("installed filter refused: the header claims %lu bytes, the member holds %lu", length,
                 (unsigned long)held);
        return 1;
    }
    if (length > MAX_WAVE_BYTES || length < 12 || memcmp(data + 8, "WAVE", 4) != 0) {
        log_line("installed filter that is not a RIFF WAVE file of at most 64 MiB: refused");
        return 1;
    }
    for (pos = 12; length - pos >= 8;) {
        const unsigned char *chunk = data + pos;
        const unsigned long size = le32(chunk + 4);
        if (size > length - pos - 8) {
            log_line("installed filter with a chunk past its end: refused");
            return 1;
        }
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            format = le16(chunk + 8);
            channels = le16(chunk + 10);
            rate = le32(chunk + 12);
            bits = le16(chunk + 22);
        } else if (memcmp(chunk, "data", 4) == 0) {
            data_bytes = size;
        } else if (memcmp(chunk, "LIST", 4) == 0 && size >= 12 && memcmp(chunk + 8, "INFO", 4) == 0 &&
                   memcmp(chunk + 12, "INAM", 4) == 0 && le32(chunk + 16) <= size - 12) {
            name = (const char *)chunk + 20;
            name_length = (int)strnlen(name, le32(chunk + 16));
        }
        pos += 8 + size + (size & 1);
        if (pos >= length) break;
    }
    if (channels == 0 || bits < 8 || bits % 8 != 0) {
        log_line("installed filter without a usable format chunk: refused");
        return 1;
    }
    log_line("installed filter \"%.*s\": WAVE %lu Hz, %u channel(s), %u-bit %s, %lu frames, %lu bytes, fnv1a %08lx",
             name_length, name, rate, channels, bits, format == 3 ? "float" : "PCM", data_bytes / (channels * bits / 8),
             length, fnv1a(data, length));
    return 0;
}

static void report(const char *what, int32_t status) {
    if (status != StatusOk) log_line("%s: status %d", what, (int)status);
}

int main(void) {
    sigset_t signals;
    int signal_number = 0;
    int32_t status;

    /* Signals are taken with sigwait, never in a handler, and blocked before
     * the library starts its threads so that they inherit the mask. */
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, NULL);

    status = ZCInitialise();
    if (status != StatusOk) {
        fprintf(stderr, "zc_sample_engine: ZCInitialise: status %d\n", (int)status);
        return 1;
    }
    report("THRegisterLoadFilterEx", THRegisterLoadFilterEx(load_filter));
    log_line("started; waiting for filters (SIGINT or SIGTERM to stop)");

    /* The library delivers after every change; the filter current at start
     * only on request. */
    status = THRequestCurrentFilter();
    if (status != StatusOk) log_line("no current filter delivered (status %d)", (int)status);

    while (sigwait(&signals, &signal_number) != 0) {
    }
    log_line("stopping on %s", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    report("ZCUninitialise", ZCUninitialise());
    return 0;
}
