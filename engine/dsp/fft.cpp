// SPDX-License-Identifier: MIT
#include "dsp/fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <new>

#include "dsp/fftw.h"

namespace zc::engine {

namespace {

// Above the alignment any of FFTW's vector units needs.
constexpr size_t kAlignFloats = 16;

std::mutex g_planner;

}  // namespace

Floats::Floats(size_t count) : size_(count) {
    float* p = fftwf_alloc_real(count == 0 ? 1 : count);
    if (!p) throw std::bad_alloc();
    data_.reset(p);
    for (size_t i = 0; i < count; ++i) p[i] = 0.0f;
}

void Floats::Free::operator()(float* p) const { fftwf_free(p); }

size_t SpectrumStride(uint32_t size) { return (size / 2 + 1 + kAlignFloats - 1) / kAlignFloats * kAlignFloats; }

const Fft& Fft::Of(uint32_t size) {
    // Plans are never destroyed: they serve every convolver of the process.
    static std::map<uint32_t, Fft*> plans;
    // Others in the host process may plan with FFTW too.
    MakeFftwPlannerThreadSafe();
    std::lock_guard lock(g_planner);
    Fft*& fft = plans[size];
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
    for (size_t k = 0; k <= size_ / 2; ++k) {
        re[k] = scratch[2 * k];
        im[k] = scratch[2 * k + 1];
    }
}

void Fft::Inverse(const float* spectrum, float* time, float* scratch) const {
    const float* re = spectrum;
    const float* im = spectrum + stride_;
    for (size_t k = 0; k <= size_ / 2; ++k) {
        scratch[2 * k] = re[k];
        scratch[2 * k + 1] = im[k];
    }
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_), reinterpret_cast<fftwf_complex*>(scratch), time);
}

namespace {

// y += a x b, compiled once for any x86-64 and once for AVX2, which is
// chosen when the library loads if the processor has it. (Not with an
// ifunc: the sanitizers' runtimes are not ready when ifuncs resolve.)
#define ZC_MULTIPLY_ADD_BODY                           \
    float* __restrict yr = y;                          \
    float* __restrict yi = y + stride;                 \
    const float* __restrict ar = a;                    \
    const float* __restrict ai = a + stride;           \
    const float* __restrict br = b;                    \
    const float* __restrict bi = b + stride;           \
    for (size_t k = 0; k < stride; ++k) {              \
        yr[k] += ar[k] * br[k] - ai[k] * bi[k];        \
        yi[k] += ar[k] * bi[k] + ai[k] * br[k];        \
    }

void MultiplyAddAny(float* y, const float* a, const float* b, size_t stride) { ZC_MULTIPLY_ADD_BODY }
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void MultiplyAddAvx2(float* y, const float* a, const float* b, size_t stride) {
    ZC_MULTIPLY_ADD_BODY
}
#endif
#undef ZC_MULTIPLY_ADD_BODY

using MultiplyAddFunction = void (*)(float*, const float*, const float*, size_t);
MultiplyAddFunction Chosen() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return MultiplyAddAvx2;
#endif
    return MultiplyAddAny;
}
const MultiplyAddFunction g_multiply_add = Chosen();

}  // namespace

void MultiplyAdd(float* y, const float* a, const float* b, size_t stride) { g_multiply_add(y, a, b, stride); }

}  // namespace zc::engine
