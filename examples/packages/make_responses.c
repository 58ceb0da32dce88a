// SPDX-License-Identifier: MIT
/*
 * Writes the filter data of the sample packages: impulse responses as RIFF
 * WAVE files (32-bit float), each named in a LIST/INFO chunk.
 *
 *   studio-48k.wav, studio-44k.wav  a near-field studio monitor pair in a
 *       treated room, at 48 and 44.1 kHz: stereo (left to left, right to
 *       right), each side taming its own room mode, the right one a little
 *       later so that both arrive together
 *   hd600-neutral.wav               open headphones made neutral, 48 kHz,
 *       mono (the same on both sides)
 *   hd600-crossfeed.wav             the same with crossfeed, 48 kHz, true
 *       stereo (LL, LR, RL, RR): each ear also hears the other side, lower,
 *       darker and 0.3 ms later, as from loudspeakers
 *
 * The responses are cascades of second-order sections (the "Audio EQ
 * Cookbook" peaking, shelving and low-pass filters) run on an impulse and
 * faded out at their end. Usage: make_responses OUTPUT_DIRECTORY
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PI 3.14159265358979323846

enum kind { PEAK, LOW_SHELF, HIGH_SHELF, LOW_PASS };

struct section {
    enum kind kind;
    double hz, db, q;
};

/* One second-order section in direct form I, applied in place. */
static void run_section(double *x, size_t n, unsigned rate, const struct section *s) {
    const double a = pow(10.0, s->db / 40.0), w = 2 * PI * s->hz / rate;
    const double cw = cos(w), alpha = sin(w) / (2 * s->q), sa = 2 * sqrt(a) * alpha;
    double b0, b1, b2, a0, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    size_t i;
    switch (s->kind) {
        case PEAK:
            b0 = 1 + alpha * a, b1 = -2 * cw, b2 = 1 - alpha * a;
            a0 = 1 + alpha / a, a1 = -2 * cw, a2 = 1 - alpha / a;
            break;
        case LOW_SHELF:
            b0 = a * ((a + 1) - (a - 1) * cw + sa), b1 = 2 * a * ((a - 1) - (a + 1) * cw);
            b2 = a * ((a + 1) - (a - 1) * cw - sa);
            a0 = (a + 1) + (a - 1) * cw + sa, a1 = -2 * ((a - 1) + (a + 1) * cw), a2 = (a + 1) + (a - 1) * cw - sa;
            break;
        case HIGH_SHELF:
            b0 = a * ((a + 1) + (a - 1) * cw + sa), b1 = -2 * a * ((a - 1) + (a + 1) * cw);
            b2 = a * ((a + 1) + (a - 1) * cw - sa);
            a0 = (a + 1) - (a - 1) * cw + sa, a1 = 2 * ((a - 1) - (a + 1) * cw), a2 = (a + 1) - (a - 1) * cw - sa;
            break;
        default: /* LOW_PASS */
            b0 = (1 - cw) / 2, b1 = 1 - cw, b2 = (1 - cw) / 2;
            a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
            break;
    }
    for (i = 0; i < n; ++i) {
        const double y = (b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
        x2 = x1, x1 = x[i], y2 = y1, y1 = y;
        x[i] = y;
    }
}

/* An impulse of `gain` at `delay` through the sections, faded out over its
 * last tenth. */
static void response(float *out, size_t n, unsigned rate, double gain, size_t delay, const struct section *s, int count) {
    double *x = calloc(n, sizeof *x);
    size_t i, fade = n / 10;
    int k;
    if (!x) exit(1);
    x[delay] = gain;
    for (k = 0; k < count; ++k) run_section(x, n, rate, &s[k]);
    for (i = 0; i < fade; ++i) x[n - 1 - i] *= 0.5 - 0.5 * cos(PI * (double)i / fade);
    for (i = 0; i < n; ++i) out[i] = (float)x[i];
    free(x);
}

static void put16(FILE *f, unsigned v) { fputc(v & 0xFF, f), fputc(v >> 8 & 0xFF, f); }
static void put32(FILE *f, uint32_t v) { put16(f, v & 0xFFFF), put16(f, v >> 16); }

/* channels[c] holds n frames; the file interleaves them. */
static void write_wave(const char *dir, const char *file, const char *name, unsigned rate, int channels, float **data,
                       size_t n) {
    char path[4096];
    const size_t name_size = strlen(name) + 1, info_size = 4 + 8 + name_size + (name_size & 1);
    const uint32_t data_size = (uint32_t)(n * channels * 4);
    size_t i;
    int c;
    FILE *f;
    snprintf(path, sizeof path, "%s/%s", dir, file);
    if (!(f = fopen(path, "wb"))) {
        perror(path);
        exit(1);
    }
    fwrite("RIFF", 1, 4, f), put32(f, (uint32_t)(4 + 8 + 16 + 8 + info_size + 8 + data_size)), fwrite("WAVE", 1, 4, f);
    fwrite("fmt ", 1, 4, f), put32(f, 16);
    put16(f, 3), put16(f, (unsigned)channels), put32(f, rate), put32(f, rate * channels * 4);
    put16(f, (unsigned)channels * 4), put16(f, 32);
    fwrite("LIST", 1, 4, f), put32(f, (uint32_t)info_size), fwrite("INFO", 1, 4, f);
    fwrite("INAM", 1, 4, f), put32(f, (uint32_t)name_size), fwrite(name, 1, name_size, f);
    if (name_size & 1) fputc(0, f);
    fwrite("data", 1, 4, f), put32(f, data_size);
    for (i = 0; i < n; ++i)
        for (c = 0; c < channels; ++c) {
            uint32_t bits;
            memcpy(&bits, &data[c][i], 4);
            put32(f, bits);
        }
    if (fclose(f) != 0) {
        perror(path);
        exit(1);
    }
}

static void studio(const char *dir, const char *file, const char *name, unsigned rate) {
    enum { TAPS = 4096 };
    static float left[TAPS], right[TAPS];
    float *channels[2] = {left, right};
    const struct section l[] = {{PEAK, 118, -6.5, 4.0}, {PEAK, 2400, 1.5, 1.2}, {HIGH_SHELF, 9000, -1.0, 0.7}};
    const struct section r[] = {{PEAK, 134, -5.0, 3.5}, {PEAK, 2400, 1.0, 1.2}, {HIGH_SHELF, 9000, -1.0, 0.7}};
    response(left, TAPS, rate, 0.9, 0, l, 3);
    response(right, TAPS, rate, 0.9, (size_t)(0.00025 * rate + 0.5), r, 3);
    write_wave(dir, file, name, rate, 2, channels, TAPS);
}

static const struct section hd600[] = {{LOW_SHELF, 90, 4.0, 0.7}, {PEAK, 3000, -3.0, 1.5}, {PEAK, 10500, 2.0, 2.0}};

static void neutral(const char *dir) {
    enum { TAPS = 2048 };
    static float taps[TAPS];
    float *channels[1] = {taps};
    response(taps, TAPS, 48000, 0.7, 0, hd600, 3);
    write_wave(dir, "hd600-neutral.wav", "HD 600, neutral", 48000, 1, channels, TAPS);
}

static void crossfeed(const char *dir) {
    enum { TAPS = 2048 };
    static float direct[TAPS], cross[TAPS];
    float *channels[4] = {direct, cross, cross, direct}; /* LL, LR, RL, RR */
    struct section darker[4];
    memcpy(darker, hd600, sizeof hd600);
    darker[3] = (struct section){LOW_PASS, 700, 0.0, 0.707};
    response(direct, TAPS, 48000, 0.6, 0, hd600, 3);
    response(cross, TAPS, 48000, 0.25, 14, darker, 4); /* -7.6 dB, 0.3 ms later */
    write_wave(dir, "hd600-crossfeed.wav", "HD 600, crossfeed", 48000, 4, channels, TAPS);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_responses OUTPUT_DIRECTORY\n");
        return 2;
    }
    studio(argv[1], "studio-48k.wav", "Studio monitor, near field, 48 kHz", 48000);
    studio(argv[1], "studio-44k.wav", "Studio monitor, near field, 44.1 kHz", 44100);
    neutral(argv[1]);
    crossfeed(argv[1]);
    return 0;
}
