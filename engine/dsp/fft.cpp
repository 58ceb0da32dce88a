// SPDX-License-Identifier: MIT
#include "dsp/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>

#include "dsp/fftw.h"

namespace zc::engine {

namespace {

std::mutex g_planner;

}  // namespace

Floats::Floats(size_t count) : size_(count) {
    float* p = fftwf_alloc_real(count == 0 ? 1 : count);
    if (!p) throw std::bad_alloc();
    data_.reset(p);
    for (size_t i = 0; i < count; ++i) p[i] = 0.0f;
}

void Floats::Free::operator()(float* p) const { fftwf_free(p); }

size_t SpectrumStride(uint32_t size) { return size / 2; }

const Fft& Fft::Of(uint32_t size) {
    // Plans are never destroyed: they serve every convolver of the process,
    // to its very end (the map too, so that they stay reachable at exit).
    static auto* plans = new std::map<uint32_t, Fft*>;
    // Others in the host process may plan with FFTW too.
    MakeFftwPlannerThreadSafe();
    std::lock_guard lock(g_planner);
    Fft*& fft = (*plans)[size];
    if (!fft) fft = new Fft(size);
    return *fft;
}

Fft::Fft(uint32_t size) : size_(size), stride_(SpectrumStride(size)) {
    // Measured plans: the planner runs a few transforms of each size once per
    // process, on arrays of its own.
    Floats time(size), interleaved(scratch());
    auto* bins = reinterpret_cast<fftwf_complex*>(interleaved.data());
    forward_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size), time.data(), bins, FFTW_MEASURE);
    inverse_ = fftwf_plan_dft_c2r_1d(static_cast<int>(size), bins, time.data(), FFTW_MEASURE);
    if (!forward_ || !inverse_) throw std::bad_alloc();
}

void Fft::Forward(const float* time, float* spectrum, float* scratch) const {
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), const_cast<float*>(time),
                          reinterpret_cast<fftwf_complex*>(scratch));
    float* re = spectrum;
    float* im = spectrum + stride_;
    for (size_t k = 0; k < stride_; ++k) {
        re[k] = scratch[2 * k];
        im[k] = scratch[2 * k + 1];
    }
    im[0] = scratch[2 * stride_];
}

void Fft::Inverse(const float* spectrum, float* time, float* scratch) const {
    const float* re = spectrum;
    const float* im = spectrum + stride_;
    for (size_t k = 0; k < stride_; ++k) {
        scratch[2 * k] = re[k];
        scratch[2 * k + 1] = im[k];
    }
    scratch[1] = 0.0f;
    scratch[2 * stride_] = im[0];
    scratch[2 * stride_ + 1] = 0.0f;
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_), reinterpret_cast<fftwf_complex*>(scratch), time);
}

namespace {

// The products, two vectors of bins at a time, each sum in two parts that
// add apart, so that the adds wait less on one another; a few spectra at a
// time in one pass over a stretch of bins, few enough for the processor to
// follow them all as they stream in, whose sums stay in the first cache
// until the next few. The bins left over (spectra of fewer bins than two
// vectors) one by one. Compiled once for any processor (vectors of four,
// what SSE and NEON hold) and once for AVX2 (of eight), which is chosen
// when the library loads if the processor has it. (Not with an ifunc: the
// sanitizers' runtimes are not ready when ifuncs resolve.)
#define ZC_LOAD(V, p) (*reinterpret_cast<const V*>(p))
#define ZC_MULTIPLY_SUM_BODY(V)                                                                 \
    constexpr size_t w = sizeof(V) / sizeof(float);                                             \
    const size_t vectors = stride / (2 * w) * (2 * w);                                          \
    for (size_t start = 0; start < vectors; start += kStretch) {                                \
        const size_t end = std::min(vectors, start + kStretch);                                 \
        for (size_t g = 0; g == 0 || g < count; g += kTogether) {                               \
            const float* sum = g == 0 ? from : y;                                               \
            const size_t last = std::min(count, g + kTogether);                                 \
            for (size_t k = start; k < end; k += 2 * w) {                                       \
                V r[4] = {}, i[4] = {};                                                         \
                if (sum) {                                                                      \
                    r[0] = ZC_LOAD(V, sum + k), r[1] = ZC_LOAD(V, sum + k + w);                 \
                    i[0] = ZC_LOAD(V, sum + stride + k), i[1] = ZC_LOAD(V, sum + stride + k + w);\
                }                                                                               \
                for (size_t j = g; j < last; ++j) {                                             \
                    for (size_t v = 0; v < 2; ++v) {                                            \
                        const float* x = a[j] + k + v * w;                                      \
                        const float* h = b[j] + k + v * w;                                      \
                        const V xr = ZC_LOAD(V, x), xi = ZC_LOAD(V, x + stride);                \
                        const V hr = ZC_LOAD(V, h), hi = ZC_LOAD(V, h + stride);                \
                        r[v] += xr * hr;                                                        \
                        r[v + 2] -= xi * hi;                                                    \
                        i[v] += xr * hi;                                                        \
                        i[v + 2] += xi * hr;                                                    \
                    }                                                                           \
                }                                                                               \
                for (size_t v = 0; v < 2; ++v) {                                                \
                    *reinterpret_cast<V*>(y + k + v * w) = r[v] + r[v + 2];                     \
                    *reinterpret_cast<V*>(y + stride + k + v * w) = i[v] + i[v + 2];            \
                }                                                                               \
            }                                                                                   \
        }                                                                                       \
    }                                                                                           \
    for (size_t k = vectors; k < stride; ++k) {                                                 \
        float re = from ? from[k] : 0.0f, im = from ? from[stride + k] : 0.0f;                  \
        for (size_t j = 0; j < count; ++j) {                                                    \
            re += a[j][k] * b[j][k] - a[j][stride + k] * b[j][stride + k];                      \
            im += a[j][k] * b[j][stride + k] + a[j][stride + k] * b[j][k];                      \
        }                                                                                       \
        y[k] = re;                                                                              \
        y[stride + k] = im;                                                                     \
    }

// Spectra summed in one pass, and the bins of a stretch.
constexpr size_t kTogether = 4;
constexpr size_t kStretch = 1024;

// Vectors read and written anywhere a float is.
using Floats4 = float __attribute__((vector_size(16), aligned(4), may_alias));
void MultiplySumAny(float* y, const float* from, const float* const* a, const float* const* b, size_t count,
                    size_t stride) {
    ZC_MULTIPLY_SUM_BODY(Floats4)
}
#if defined(__x86_64__)
using Floats8 = float __attribute__((vector_size(32), aligned(4), may_alias));
__attribute__((target("avx2,fma"))) void MultiplySumAvx2(float* y, const float* from, const float* const* a,
                                                         const float* const* b, size_t count, size_t stride) {
    ZC_MULTIPLY_SUM_BODY(Floats8)
}
#endif
#undef ZC_MULTIPLY_SUM_BODY
#undef ZC_LOAD

using MultiplySumFunction = void (*)(float*, const float*, const float* const*, const float* const*, size_t, size_t);
MultiplySumFunction Chosen() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return MultiplySumAvx2;
#endif
    return MultiplySumAny;
}
const MultiplySumFunction g_multiply_sum = Chosen();

}  // namespace

void MultiplySum(float* y, const float* from, const float* const a[], const float* const b[], size_t count,
                 size_t stride) {
    // Bin 0 holds two real bins, the first and the last.
    float first = from ? from[0] : 0.0f, last = from ? from[stride] : 0.0f;
    for (size_t j = 0; j < count; ++j) {
        first += a[j][0] * b[j][0];
        last += a[j][stride] * b[j][stride];
    }
    g_multiply_sum(y, from, a, b, count, stride);
    y[0] = first;
    y[stride] = last;
}

}  // namespace zc::engine
