// SPDX-License-Identifier: MIT
// Denormal floats (below 1.2e-38) cost up to a hundred times a normal one on
// x86 and mean nothing in audio. While a DenormalsFlushed lives, the thread's
// floating-point unit flushes results to zero and reads such inputs as zero;
// the thread's own setting comes back when it goes. Where the processor has
// no such mode known here, it does nothing.
#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace zc::engine {

class DenormalsFlushed {
public:
#if defined(__SSE__) || defined(__x86_64__)
    // MXCSR: flush to zero (bit 15) and denormals are zero (bit 6).
    DenormalsFlushed() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~DenormalsFlushed() { _mm_setcsr(saved_); }
#elif defined(__aarch64__)
    // FPCR.FZ (bit 24) does both.
    DenormalsFlushed() {
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved_));
        __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_ | (uint64_t{1} << 24)));
    }
    ~DenormalsFlushed() { __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_)); }
#else
    DenormalsFlushed() = default;
#endif
    DenormalsFlushed(const DenormalsFlushed&) = delete;
    DenormalsFlushed& operator=(const DenormalsFlushed&) = delete;

    // Whether this build can flush at all.
    static constexpr bool kSupported =
#if defined(__SSE__) || defined(__x86_64__) || defined(__aarch64__)
        true;
#else
        false;
#endif

private:
#if defined(__SSE__) || defined(__x86_64__)
    unsigned saved_;
#elif defined(__aarch64__)
    uint64_t saved_;
#endif
};

}  // namespace zc::engine
