// SPDX-License-Identifier: MIT
/*
 * A sample audio engine: registers a load callback with ZuroControl and logs
 * every filter it receives until SIGINT or SIGTERM.
 *
 * Built-in filters arrive as a handle. Installed filters arrive as bytes
 * without a length: the engine has to know the format of its filters. The
 * sample packages (examples/packages) use one that carries its length, a
 * 16-byte header "ZCFIR1 nnnnnnnn\n" followed by "name:", "rate:" and
 * "taps:" lines, and this engine loads only filters built for it.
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

#define HEADER_SIZE 16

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

/* The text after "key: " on its line inside [text, end), without the line end. */
static int field(const char *text, const char *end, const char *key, const char **value, size_t *length) {
    size_t key_length = strlen(key);
    const char *line = text;
    while (line < end) {
        const char *eol = memchr(line, '\n', (size_t)(end - line));
        if (!eol) eol = end;
        if ((size_t)(eol - line) > key_length && memcmp(line, key, key_length) == 0) {
            *value = line + key_length;
            *length = (size_t)(eol - *value);
            return 1;
        }
        line = eol + 1;
    }
    return 0;
}

static int32_t ZC_CALL load_filter(int32_t source, const unsigned char *data, int32_t handle, int32_t flags) {
    char header[HEADER_SIZE + 1];
    unsigned long length;
    const char *text, *end, *name = "", *taps = "";
    size_t name_length = 0, taps_length = 0, count = 0, i;
    (void)flags;

    if (source == ZC_SOURCE_BUILTIN) {
        log_line("built-in filter %d", (int)handle);
        return 0;
    }
    if (source != ZC_SOURCE_INSTALLED || !data) {
        log_line("filter of unknown source %d refused", (int)source);
        return 1;
    }
    memcpy(header, data, HEADER_SIZE);
    header[HEADER_SIZE] = '\0';
    if (memcmp(header, "ZCFIR1 ", 7) != 0 || header[HEADER_SIZE - 1] != '\n' ||
        sscanf(header + 7, "%8lu", &length) != 1 || length < HEADER_SIZE) {
        log_line("installed filter in a format this engine does not know: refused");
        return 1;
    }
    text = (const char *)data + HEADER_SIZE;
    end = (const char *)data + length;
    field(text, end, "name: ", &name, &name_length);
    if (field(text, end, "taps: ", &taps, &taps_length)) {
        for (i = 0; i < taps_length; ++i)
            if (taps[i] != ' ' && (i == 0 || taps[i - 1] == ' ')) ++count;
    }
    log_line("installed filter \"%.*s\": %lu bytes, %zu taps, fnv1a %08lx", (int)name_length, name, length, count,
             fnv1a(data, length));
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
    report("THRegisterLoadFilter", THRegisterLoadFilter(load_filter));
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
