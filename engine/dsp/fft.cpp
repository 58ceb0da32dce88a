// SPDX-License-Identifier: MIT
#include "dsp/fft.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <numbers>

namespace zc::engine {

namespace {

// A cache line: above the alignment any vector unit needs.
constexpr size_t kAlignBytes = 64;

// Vectors read and written anywhere a float is.
using Floats4 = float __attribute__((vector_size(16), aligned(4), may_alias));
using Lanes4 = int __attribute__((vector_size(16)));
#if defined(__x86_64__)
using Floats8 = float __attribute__((vector_size(32), aligned(4), may_alias));
using Lanes8 = int __attribute__((vector_size(32)));
#endif

template <typename V>
constexpr size_t kWidth = sizeof(V) / sizeof(float);

// Lane shuffles: for the edges of a transform, even and odd lanes of two
// vectors, their lanes interleaved (two halves), a vector backwards. Lanes
// given as constants, the one form GCC and clang share; the eight-lane ones
// are used only by the AVX2 paths. All are inlined, so no vector passes a
// call and the compilers' note on the AVX calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
template <size_t w>
struct EdgeLanes;
template <>
struct EdgeLanes<4> {
    using V = Floats4;
    [[gnu::always_inline]] static V even(V a, V b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6); }
    [[gnu::always_inline]] static V odd(V a, V b) { return __builtin_shufflevector(a, b, 1, 3, 5, 7); }
    [[gnu::always_inline]] static V low(V a, V b) { return __builtin_shufflevector(a, b, 0, 4, 1, 5); }
    [[gnu::always_inline]] static V high(V a, V b) { return __builtin_shufflevector(a, b, 2, 6, 3, 7); }
    [[gnu::always_inline]] static V backwards(V a) { return __builtin_shufflevector(a, a, 3, 2, 1, 0); }
};
#if defined(__x86_64__)
template <>
struct EdgeLanes<8> {
    using V = Floats8;
    [[gnu::always_inline]] static V even(V a, V b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14); }
    [[gnu::always_inline]] static V odd(V a, V b) { return __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15); }
    [[gnu::always_inline]] static V low(V a, V b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
    [[gnu::always_inline]] static V high(V a, V b) { return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
    [[gnu::always_inline]] static V backwards(V a) { return __builtin_shufflevector(a, a, 7, 6, 5, 4, 3, 2, 1, 0); }
};
#endif

// Loads and stores at any float's alignment. GCC keeps the vector typedef's
// own (4) through a template's argument; clang drops it, so there they go
// through memcpy, inline, so that no vector passes a call.
#if defined(__clang__)
#define ZC_LOAD(V, p)                                    \
    ({                                                   \
        V loaded_;                                       \
        __builtin_memcpy(&loaded_, (p), sizeof loaded_); \
        loaded_;                                         \
    })
#define ZC_STORE(V, p, v)                                \
    ({                                                   \
        const V stored_ = (v);                           \
        __builtin_memcpy((p), &stored_, sizeof stored_); \
    })
#else
#define ZC_LOAD(V, p) (*reinterpret_cast<const V*>(p))
#define ZC_STORE(V, p, v) (*reinterpret_cast<V*>(p) = (v))
#endif

// The outputs o0..o3 of the w values of t from i on, to y: for s == 1 at
// 4 t + r (a transposition), for s == 4 (w == 8) the halves of each vector
// to the sub-transforms of two values of p.
#define ZC_INTERLEAVED(y, o0, o1, o2, o3)                                                           \
    do {                                                                                            \
        V v[4];                                                                                     \
        if constexpr (w == 4) {                                                                     \
            const V a = __builtin_shufflevector(o0, o1, 0, 4, 1, 5);                                   \
            const V b = __builtin_shufflevector(o2, o3, 0, 4, 1, 5);                                   \
            const V c = __builtin_shufflevector(o0, o1, 2, 6, 3, 7);                                   \
            const V d = __builtin_shufflevector(o2, o3, 2, 6, 3, 7);                                   \
            v[0] = __builtin_shufflevector(a, b, 0, 1, 4, 5);                                          \
            v[1] = __builtin_shufflevector(a, b, 2, 3, 6, 7);                                          \
            v[2] = __builtin_shufflevector(c, d, 0, 1, 4, 5);                                          \
            v[3] = __builtin_shufflevector(c, d, 2, 3, 6, 7);                                          \
        } else if (s == 1) {                                                                        \
            const V a = __builtin_shufflevector(o0, o1, 0, 8, 1, 9, 2, 10, 3, 11);                     \
            const V b = __builtin_shufflevector(o2, o3, 0, 8, 1, 9, 2, 10, 3, 11);                     \
            const V c = __builtin_shufflevector(o0, o1, 4, 12, 5, 13, 6, 14, 7, 15);                   \
            const V d = __builtin_shufflevector(o2, o3, 4, 12, 5, 13, 6, 14, 7, 15);                   \
            v[0] = __builtin_shufflevector(a, b, 0, 1, 8, 9, 2, 3, 10, 11);                            \
            v[1] = __builtin_shufflevector(a, b, 4, 5, 12, 13, 6, 7, 14, 15);                          \
            v[2] = __builtin_shufflevector(c, d, 0, 1, 8, 9, 2, 3, 10, 11);                            \
            v[3] = __builtin_shufflevector(c, d, 4, 5, 12, 13, 6, 7, 14, 15);                          \
        } else {                                                                                    \
            v[0] = __builtin_shufflevector(o0, o1, 0, 1, 2, 3, 8, 9, 10, 11);                          \
            v[1] = __builtin_shufflevector(o2, o3, 0, 1, 2, 3, 8, 9, 10, 11);                          \
            v[2] = __builtin_shufflevector(o0, o1, 4, 5, 6, 7, 12, 13, 14, 15);                        \
            v[3] = __builtin_shufflevector(o2, o3, 4, 5, 6, 7, 12, 13, 14, 15);                        \
        }                                                                                           \
        for (size_t r = 0; r < 4; ++r) ZC_STORE(V, y + 4 * i + r * w, v[r]);             \
    } while (false)

// One radix-4 pass of the complex transform of m points, in vectors of V
// (float: one by one): the sub-transforms of n points, s interleaved, the
// four quarters of x into y. Inverse transforms exchange the parts.
template <typename V>
[[gnu::always_inline]] inline void Pass4(const float* xr, const float* xi, float* yr, float* yi, uint32_t m,
                                         uint32_t n, uint32_t s, const float* tw, const float* spread) {
    constexpr size_t w = kWidth<V>;
    const size_t quarter = m / 4, n0 = n / 4;
    // The butterfly of the four quarters at x index i, its outputs
    // y0..y3 (real, imaginary) times the twiddles.
#define ZC_BUTTERFLY(i, w1r, w1i, w2r, w2i, w3r, w3i)                                               \
    const V ar = ZC_LOAD(V, xr + (i)), ai = ZC_LOAD(V, xi + (i));                                   \
    const V br = ZC_LOAD(V, xr + (i) + quarter), bi = ZC_LOAD(V, xi + (i) + quarter);               \
    const V cr = ZC_LOAD(V, xr + (i) + 2 * quarter), ci = ZC_LOAD(V, xi + (i) + 2 * quarter);       \
    const V dr = ZC_LOAD(V, xr + (i) + 3 * quarter), di = ZC_LOAD(V, xi + (i) + 3 * quarter);       \
    const V apcr = ar + cr, apci = ai + ci, amcr = ar - cr, amci = ai - ci;                         \
    const V bpdr = br + dr, bpdi = bi + di, bmdr = br - dr, bmdi = bi - di;                         \
    const V y0r = apcr + bpdr, y0i = apci + bpdi;                                                   \
    const V t1r = amcr + bmdi, t1i = amci - bmdr;                                                   \
    const V t2r = apcr - bpdr, t2i = apci - bpdi;                                                   \
    const V t3r = amcr - bmdi, t3i = amci + bmdr;                                                   \
    const V y1r = w1r * t1r - w1i * t1i, y1i = w1r * t1i + w1i * t1r;                               \
    const V y2r = w2r * t2r - w2i * t2i, y2i = w2r * t2i + w2i * t2r;                               \
    const V y3r = w3r * t3r - w3i * t3i, y3i = w3r * t3i + w3i * t3r;
    if (s >= w) {
        // Vectors across the interleaved sub-transforms: one set of twiddles.
        for (size_t p = 0; p < n0; ++p) {
            const V w1r = V{} + tw[p], w1i = V{} + tw[n0 + p], w2r = V{} + tw[2 * n0 + p];
            const V w2i = V{} + tw[3 * n0 + p], w3r = V{} + tw[4 * n0 + p], w3i = V{} + tw[5 * n0 + p];
            for (size_t q = 0; q < s; q += w) {
                ZC_BUTTERFLY(q + s * p, w1r, w1i, w2r, w2i, w3r, w3i)
                float* const to_r = yr + q + 4 * s * p;
                float* const to_i = yi + q + 4 * s * p;
                ZC_STORE(V, to_r, y0r), ZC_STORE(V, to_i, y0i);
                ZC_STORE(V, to_r + s, y1r), ZC_STORE(V, to_i + s, y1i);
                ZC_STORE(V, to_r + 2 * s, y2r), ZC_STORE(V, to_i + 2 * s, y2i);
                ZC_STORE(V, to_r + 3 * s, y3r), ZC_STORE(V, to_i + 3 * s, y3i);
            }
        }
        return;
    }
    if constexpr (w > 1) {
        // Vectors across t = s p + q, the twiddles spread over them; the
        // outputs of each t, four apart by s, interleaved on the way out.
        const float* const t = s == 1 ? tw : spread;
        const size_t rows = s == 1 ? n0 : quarter;
        for (size_t i = 0; i < quarter; i += w) {
            ZC_BUTTERFLY(i, ZC_LOAD(V, t + i), ZC_LOAD(V, t + rows + i), ZC_LOAD(V, t + 2 * rows + i),
                         ZC_LOAD(V, t + 3 * rows + i), ZC_LOAD(V, t + 4 * rows + i), ZC_LOAD(V, t + 5 * rows + i))
            ZC_INTERLEAVED(yr, y0r, y1r, y2r, y3r);
            ZC_INTERLEAVED(yi, y0i, y1i, y2i, y3i);
        }
    }
#undef ZC_BUTTERFLY
}
#undef ZC_INTERLEAVED

// The last pass of an odd power: pairs of halves, no twiddles.
template <typename V>
[[gnu::always_inline]] inline void Pass2(const float* xr, const float* xi, float* yr, float* yi, uint32_t m) {
    const size_t half = m / 2;
    for (size_t q = 0; q < half; q += kWidth<V>) {
        const V ar = ZC_LOAD(V, xr + q), ai = ZC_LOAD(V, xi + q);
        const V br = ZC_LOAD(V, xr + q + half), bi = ZC_LOAD(V, xi + q + half);
        ZC_STORE(V, yr + q, ar + br), ZC_STORE(V, yi + q, ai + bi);
        ZC_STORE(V, yr + q + half, ar - br), ZC_STORE(V, yi + q + half, ai - bi);
    }
}

using PassPlan = Fft::Pass;

// What a transform needs of its tables.
struct Shape {
    const PassPlan* passes;
    size_t count;
    uint32_t m;  // complex points
    const float *wr, *wi;
};

template <typename V>
[[gnu::always_inline]] inline void AllPasses(const Shape& shape, float* from, float* to, bool inverse) {
    const uint32_t m = shape.m;
    float* x = from;
    float* y = to;
    for (size_t k = 0; k < shape.count; ++k) {
        // The inverse: the transform of the parts exchanged, exchanged back.
        float* const xr = inverse ? x + m : x;
        float* const xi = inverse ? x : x + m;
        float* const yr = inverse ? y + m : y;
        float* const yi = inverse ? y : y + m;
        const PassPlan& pass = shape.passes[k];
        if (pass.points == 2)
            Pass2<V>(xr, xi, yr, yi, m);
        else
            Pass4<V>(xr, xi, yr, yi, m, pass.points, pass.apart, pass.twiddles, pass.spread);
        std::swap(x, y);
    }
}

// Bins k and m - k together, k from 1 below m / 2 (the middle one pairs
// with itself): x = X[k] and y = conj(X[m - k]) of `from`, w the factor of
// k; `body` stores what they make at k and m - k (backwards in a vector).
#define ZC_STORE_ONE(p, v) (*(p) = (v))
#define ZC_STORE_VECTOR(p, v) (ZC_STORE(V, p, (v)))
#define ZC_STORE_BACK(p, v) (ZC_STORE(V, p, Lanes::backwards(v)))
#define ZC_PAIRS(from_re, from_im, body)                                                            \
    uint32_t k = 1;                                                                                 \
    if constexpr (kWidth<V> > 1) {                                                                  \
        constexpr size_t w = kWidth<V>;                                                             \
        using Lanes = EdgeLanes<w>;                                                                 \
        for (; k + w <= m / 2; k += w) {                                                            \
            const uint32_t j = m - k - static_cast<uint32_t>(w) + 1;                                \
            const V xr = ZC_LOAD(V, from_re + k), xi = ZC_LOAD(V, from_im + k);                     \
            const V yr = Lanes::backwards(ZC_LOAD(V, from_re + j));              \
            const V yi = -Lanes::backwards(ZC_LOAD(V, from_im + j));             \
            const V wr = ZC_LOAD(V, shape.wr + k), wi = ZC_LOAD(V, shape.wi + k);                   \
            body(V, k, j, ZC_STORE_VECTOR, ZC_STORE_BACK)                                           \
        }                                                                                           \
    }                                                                                               \
    for (; k < m / 2; ++k) {                                                                        \
        const float xr = from_re[k], xi = from_im[k], yr = from_re[m - k], yi = -from_im[m - k];    \
        const float wr = shape.wr[k], wi = shape.wi[k];                                             \
        body(float, k, m - k, ZC_STORE_ONE, ZC_STORE_ONE)                                           \
    }

template <typename V>
[[gnu::always_inline]] inline void ForwardOf(const Shape& shape, const float* __restrict time, float* spectrum,
                                             float* scratch) {
    const uint32_t m = shape.m;
    // The even samples as real parts, the odd as imaginary, where the
    // passes end in scratch.
    const bool even_passes = shape.count % 2 == 0;
    float* const z = even_passes ? scratch : spectrum;
    uint32_t n = 0;
    if constexpr (kWidth<V> > 1) {
        constexpr size_t w = kWidth<V>;
        using Lanes = EdgeLanes<w>;
        for (; n + w <= m; n += w) {
            const V a = ZC_LOAD(V, time + 2 * n), b = ZC_LOAD(V, time + 2 * n + w);
            ZC_STORE(V, z + n, Lanes::even(a, b));
            ZC_STORE(V, z + m + n, Lanes::odd(a, b));
        }
    }
    for (; n < m; ++n) z[n] = time[2 * n], z[m + n] = time[2 * n + 1];
    AllPasses<V>(shape, z, even_passes ? spectrum : scratch, false);

    // Z[k] = E[k] + i O[k], E and O the transforms of the even and odd
    // samples, conjugate-symmetric both: X[k] = E[k] + w^k O[k], X[m - k]
    // = conj(E[k] - w^k O[k]). The middle bin pairs with itself.
    const float* __restrict ar = scratch;
    const float* __restrict ai = scratch + m;
    float* __restrict re = spectrum;
    float* __restrict im = spectrum + m;
    re[0] = ar[0] + ai[0];
    im[0] = ar[0] - ai[0];
    if (m < 2) return;
    re[m / 2] = ar[m / 2];
    im[m / 2] = -ai[m / 2];
#define ZC_SPLIT(T, at, back, store, store_back)                                                    \
    const T er = 0.5f * (xr + yr), ei = 0.5f * (xi + yi);                                           \
    const T orr = 0.5f * (xi - yi), oi = 0.5f * (yr - xr);                                          \
    const T tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;                                       \
    store(re + (at), er + tr);                                                                      \
    store(im + (at), ei + ti);                                                                      \
    store_back(re + (back), er - tr);                                                               \
    store_back(im + (back), ti - ei);
    ZC_PAIRS(ar, ai, ZC_SPLIT)
#undef ZC_SPLIT
}

template <typename V>
[[gnu::always_inline]] inline void InverseOf(const Shape& shape, const float* __restrict spectrum, float* time,
                                             float* scratch) {
    const uint32_t m = shape.m;
    // Z[k] back from X[k] and X[m - k] (twice over: the size's scale), where
    // the passes end in scratch.
    const bool even_passes = shape.count % 2 == 0;
    float* const z = even_passes ? scratch : time;
    const float* __restrict re = spectrum;
    const float* __restrict im = spectrum + m;
    float* __restrict zr = z;
    float* __restrict zi = z + m;
    zr[0] = re[0] + im[0];
    zi[0] = re[0] - im[0];
    if (m >= 2) {
        zr[m / 2] = 2.0f * re[m / 2];
        zi[m / 2] = -2.0f * im[m / 2];
    }
#define ZC_JOIN(T, at, back, store, store_back)                                                     \
    const T er = xr + yr, ei = xi + yi, dr = xr - yr, di = xi - yi;                                 \
    const T orr = wr * dr + wi * di, oi = wr * di - wi * dr;                                        \
    store(zr + (at), er - oi);                                                                      \
    store(zi + (at), ei + orr);                                                                     \
    store_back(zr + (back), er + oi);                                                               \
    store_back(zi + (back), orr - ei);
    ZC_PAIRS(re, im, ZC_JOIN)
#undef ZC_JOIN
    AllPasses<V>(shape, z, even_passes ? time : scratch, true);
    const float* __restrict ar = scratch;
    const float* __restrict ai = scratch + m;
    uint32_t n = 0;
    if constexpr (kWidth<V> > 1) {
        constexpr size_t w = kWidth<V>;
        using Lanes = EdgeLanes<w>;
        for (; n + w <= m; n += w) {
            const V a = ZC_LOAD(V, ar + n), b = ZC_LOAD(V, ai + n);
            ZC_STORE(V, time + 2 * n, Lanes::low(a, b));
            ZC_STORE(V, time + 2 * n + w, Lanes::high(a, b));
        }
    }
    for (; n < m; ++n) time[2 * n] = ar[n], time[2 * n + 1] = ai[n];
}

#undef ZC_PAIRS
#undef ZC_STORE_ONE
#undef ZC_STORE_VECTOR
#undef ZC_STORE_BACK

// Vectors of four for transforms of at least 16 points; of eight for at
// least 32 with AVX2; one by one below.
void ForwardAny(const Shape& shape, const float* time, float* spectrum, float* scratch) {
    if (shape.m >= 16)
        ForwardOf<Floats4>(shape, time, spectrum, scratch);
    else
        ForwardOf<float>(shape, time, spectrum, scratch);
}
void InverseAny(const Shape& shape, const float* spectrum, float* time, float* scratch) {
    if (shape.m >= 16)
        InverseOf<Floats4>(shape, spectrum, time, scratch);
    else
        InverseOf<float>(shape, spectrum, time, scratch);
}
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void ForwardAvx2(const Shape& shape, const float* time, float* spectrum,
                                                     float* scratch) {
    if (shape.m >= 32)
        ForwardOf<Floats8>(shape, time, spectrum, scratch);
    else
        ForwardAny(shape, time, spectrum, scratch);
}
__attribute__((target("avx2,fma"))) void InverseAvx2(const Shape& shape, const float* spectrum, float* time,
                                                     float* scratch) {
    if (shape.m >= 32)
        InverseOf<Floats8>(shape, spectrum, time, scratch);
    else
        InverseAny(shape, spectrum, time, scratch);
}
#endif

using TransformFunction = void (*)(const Shape&, const float*, float*, float*);
bool HasAvx2() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}
#if defined(__x86_64__)
const TransformFunction g_forward = HasAvx2() ? ForwardAvx2 : ForwardAny;
const TransformFunction g_inverse = HasAvx2() ? InverseAvx2 : InverseAny;
#else
const TransformFunction g_forward = ForwardAny;
const TransformFunction g_inverse = InverseAny;
#endif

std::mutex g_tables;

}  // namespace

Floats::Floats(size_t count) : size_(count) {
    const size_t bytes = (std::max<size_t>(count, 1) * sizeof(float) + kAlignBytes - 1) / kAlignBytes * kAlignBytes;
    float* p = static_cast<float*>(std::aligned_alloc(kAlignBytes, bytes));
    if (!p) throw std::bad_alloc();
    data_.reset(p);
    for (size_t i = 0; i < count; ++i) p[i] = 0.0f;
}

void Floats::Free::operator()(float* p) const { std::free(p); }

size_t SpectrumStride(uint32_t size) { return size / 2; }

const Fft& Fft::Of(uint32_t size) {
    // Tables are never destroyed: they serve every convolver of the process,
    // to its very end (the map too, so that they stay reachable at exit).
    static auto* tables = new std::map<uint32_t, Fft*>;
    std::lock_guard lock(g_tables);
    Fft*& fft = (*tables)[size];
    if (!fft) fft = new Fft(size);
    return *fft;
}

Fft::Fft(uint32_t size) : size_(size), stride_(SpectrumStride(size)) {
    const uint32_t m = size / 2;
    // Radix 4 while four points are left, then 2; where each pass's
    // twiddles and their spread stand in the table.
    struct At {
        uint32_t points, apart;
        size_t twiddles, spread;
    };
    std::vector<At> at;
    size_t entries = 0;
    for (uint32_t n = m, s = 1; n >= 4; n /= 4, s *= 4) entries += 6 * size_t{n / 4} + (s > 1 && s < 8 ? 6 * size_t{m / 4} : 0);
    table_.reserve(entries);
    for (uint32_t n = m, s = 1; n > 1; n = n >= 4 ? n / 4 : 1, s *= 4) {
        At pass{n, s, table_.size(), table_.size()};
        if (n < 4) {
            at.push_back(pass);
            continue;
        }
        const uint32_t n0 = n / 4;
        const bool spread = s > 1 && s < 8;
        table_.resize(table_.size() + 6 * size_t{n0});
        pass.spread = table_.size();
        if (spread) table_.resize(table_.size() + 6 * size_t{m / 4});
        for (uint32_t r = 1; r <= 3; ++r) {
            for (uint32_t p = 0; p < n0; ++p) {
                const double angle = -2.0 * std::numbers::pi * r * p / n;
                const float re = static_cast<float>(std::cos(angle)), im = static_cast<float>(std::sin(angle));
                table_[pass.twiddles + (2 * r - 2) * n0 + p] = re;
                table_[pass.twiddles + (2 * r - 1) * n0 + p] = im;
                for (uint32_t q = 0; spread && q < s; ++q) {
                    table_[pass.spread + (2 * r - 2) * (m / 4) + s * p + q] = re;
                    table_[pass.spread + (2 * r - 1) * (m / 4) + s * p + q] = im;
                }
            }
        }
        at.push_back(pass);
    }
    for (const At& pass : at)
        passes_.push_back({pass.points, pass.apart, table_.data() + pass.twiddles, table_.data() + pass.spread});
    split_re_.resize(m / 2 + 1);
    split_im_.resize(m / 2 + 1);
    for (uint32_t k = 0; k <= m / 2; ++k) {
        const double angle = -2.0 * std::numbers::pi * k / size;
        split_re_[k] = static_cast<float>(std::cos(angle));
        split_im_[k] = static_cast<float>(std::sin(angle));
    }
}

void Fft::Forward(const float* time, float* spectrum, float* scratch) const {
    g_forward({passes_.data(), passes_.size(), size_ / 2, split_re_.data(), split_im_.data()}, time, spectrum, scratch);
}

void Fft::Inverse(const float* spectrum, float* time, float* scratch) const {
    g_inverse({passes_.data(), passes_.size(), size_ / 2, split_re_.data(), split_im_.data()}, spectrum, time, scratch);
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
#define ZC_MULTIPLY_SUM_BODY(V)                                                                     \
    constexpr size_t w = sizeof(V) / sizeof(float);                                                 \
    const size_t vectors = stride / (2 * w) * (2 * w);                                              \
    for (size_t start = 0; start < vectors; start += kStretch) {                                    \
        const size_t end = std::min(vectors, start + kStretch);                                     \
        for (size_t g = 0; g == 0 || g < count; g += kTogether) {                                   \
            const float* sum = g == 0 ? from : y;                                                   \
            const size_t last = std::min(count, g + kTogether);                                     \
            for (size_t k = start; k < end; k += 2 * w) {                                           \
                V r[4] = {}, i[4] = {};                                                             \
                if (sum) {                                                                          \
                    r[0] = ZC_LOAD(V, sum + k), r[1] = ZC_LOAD(V, sum + k + w);                     \
                    i[0] = ZC_LOAD(V, sum + stride + k), i[1] = ZC_LOAD(V, sum + stride + k + w);   \
                }                                                                                   \
                for (size_t j = g; j < last; ++j) {                                                 \
                    for (size_t v = 0; v < 2; ++v) {                                                \
                        const float* x = a[j] + k + v * w;                                          \
                        const float* h = b[j] + k + v * w;                                          \
                        const V xr = ZC_LOAD(V, x), xi = ZC_LOAD(V, x + stride);                    \
                        const V hr = ZC_LOAD(V, h), hi = ZC_LOAD(V, h + stride);                    \
                        r[v] += xr * hr;                                                            \
                        r[v + 2] -= xi * hi;                                                        \
                        i[v] += xr * hi;                                                            \
                        i[v + 2] += xi * hr;                                                        \
                    }                                                                               \
                }                                                                                   \
                for (size_t v = 0; v < 2; ++v) {                                                    \
                    ZC_STORE(V, y + k + v * w, r[v] + r[v + 2]);                         \
                    ZC_STORE(V, y + stride + k + v * w, i[v] + i[v + 2]);                \
                }                                                                                   \
            }                                                                                       \
        }                                                                                           \
    }                                                                                               \
    for (size_t k = vectors; k < stride; ++k) {                                                     \
        float re = from ? from[k] : 0.0f, im = from ? from[stride + k] : 0.0f;                      \
        for (size_t j = 0; j < count; ++j) {                                                        \
            re += a[j][k] * b[j][k] - a[j][stride + k] * b[j][stride + k];                          \
            im += a[j][k] * b[j][stride + k] + a[j][stride + k] * b[j][k];                          \
        }                                                                                           \
        y[k] = re;                                                                                  \
        y[stride + k] = im;                                                                         \
    }

// Spectra summed in one pass, and the bins of a stretch.
constexpr size_t kTogether = 4;
constexpr size_t kStretch = 1024;

void MultiplySumAny(float* y, const float* from, const float* const* a, const float* const* b, size_t count,
                    size_t stride) {
    ZC_MULTIPLY_SUM_BODY(Floats4)
}
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void MultiplySumAvx2(float* y, const float* from, const float* const* a,
                                                         const float* const* b, size_t count, size_t stride) {
    ZC_MULTIPLY_SUM_BODY(Floats8)
}
#endif
#undef ZC_MULTIPLY_SUM_BODY
#undef ZC_LOAD
#undef ZC_STORE

using MultiplySumFunction = void (*)(float*, const float*, const float* const*, const float* const*, size_t, size_t);
MultiplySumFunction ChosenSum() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return MultiplySumAvx2;
#endif
    return MultiplySumAny;
}
const MultiplySumFunction g_multiply_sum = ChosenSum();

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
