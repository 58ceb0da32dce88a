// SPDX-License-Identifier: MIT
#include "dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace zc::engine::test {
namespace {

std::vector<float> Noise(size_t n, uint64_t seed) {
    std::vector<float> v(n);
    for (float& x : v) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>(static_cast<double>(seed >> 11) * 0x1.0p-53 - 0.5);
    }
    return v;
}

// Bin k of the plain DFT, in double.
std::complex<double> Bin(const std::vector<float>& x, size_t k) {
    std::complex<double> sum = 0.0;
    const size_t n = x.size();
    for (size_t i = 0; i < n; ++i) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * i) % n) / static_cast<double>(n);
        sum += std::polar(double{x[i]}, angle);
    }
    return sum;
}

// Bin k as the spectrum holds it; the last bin stands in the first's
// imaginary part.
std::complex<double> Held(const Floats& spectrum, size_t n, size_t k) {
    const size_t half = n / 2;
    if (k == 0) return spectrum[0];
    if (k == half) return spectrum[half];
    return {spectrum[k], spectrum[half + k]};
}

TEST(Fft, EverySizeAgreesWithThePlainTransformAndComesBack) {
    // Every power of two, each pass's vector forms and the one-by-one one
    // below them; every bin where the plain transform is cheap enough, a
    // spread of them above.
    for (uint32_t n = 2; n <= 65536; n *= 2) {
        SCOPED_TRACE(n);
        const Fft fft(n);
        ASSERT_EQ(fft.stride(), n / 2);
        const std::vector<float> x = Noise(n, n);
        Floats time(n), spectrum(n), scratch(fft.scratch()), back(n);
        std::copy(x.begin(), x.end(), time.data());
        fft.Forward(time.data(), spectrum.data(), scratch.data());
        double energy = 0;
        for (float v : x) energy += double{v} * v;
        // Rounding grows with the root of the energy and the passes.
        const double tolerance = 2e-7 * std::sqrt(energy) * std::log2(2.0 * n);
        std::vector<size_t> bins;
        for (size_t k = 0; k <= n / 2; k += n <= 4096 ? 1 : n / 128 + 1) bins.push_back(k);
        bins.push_back(n / 2);
        double worst = 0;
        for (size_t k : bins) worst = std::max(worst, std::abs(Held(spectrum, n, k) - Bin(x, k)));
        EXPECT_LE(worst, tolerance);

        fft.Inverse(spectrum.data(), back.data(), scratch.data());
        double back_worst = 0;
        for (uint32_t i = 0; i < n; ++i) back_worst = std::max(back_worst, std::fabs(double{back[i]} / n - x[i]));
        EXPECT_LE(back_worst, 2e-7 * std::log2(2.0 * n)) << "back";
        // The time given is left as it was.
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(time[i], x[i]);
    }
}

TEST(Fft, TheSharedTablesAreTheSameTransform) {
    const Fft& shared = Fft::Of(1024);
    EXPECT_EQ(&shared, &Fft::Of(1024));
    const Fft own(1024);
    const std::vector<float> x = Noise(1024, 3);
    Floats time(1024), a(1024), b(1024), scratch(1024);
    std::copy(x.begin(), x.end(), time.data());
    shared.Forward(time.data(), a.data(), scratch.data());
    own.Forward(time.data(), b.data(), scratch.data());
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(a[i], b[i]);
}

TEST(Fft, MultiplySumIsTheSumOfTheProductsBinByBin) {
    // Sums of none, one, some and more spectra than one pass takes, of
    // spectra too short for a vector and long enough for several stretches,
    // onto nothing, onto another array and onto the sum itself.
    for (size_t stride : {size_t{1}, size_t{4}, size_t{8}, size_t{16}, size_t{24}, size_t{256}, size_t{4096}}) {
        for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{5}, size_t{9}}) {
            for (int onto = 0; onto < 3; ++onto) {
                SCOPED_TRACE(std::to_string(stride) + " bins, " + std::to_string(count) + " spectra, onto " +
                             std::to_string(onto));
                std::vector<std::vector<float>> a, b;
                std::vector<const float*> pa, pb;
                for (size_t j = 0; j < count; ++j) {
                    a.push_back(Noise(2 * stride, 10 + j));
                    b.push_back(Noise(2 * stride, 100 + j));
                }
                for (size_t j = 0; j < count; ++j) pa.push_back(a[j].data()), pb.push_back(b[j].data());
                const std::vector<float> from = Noise(2 * stride, 7);
                std::vector<float> y = onto == 2 ? from : Noise(2 * stride, 8);
                MultiplySum(y.data(), onto == 0 ? nullptr : onto == 1 ? from.data() : y.data(), pa.data(), pb.data(),
                            count, stride);
                for (size_t k = 0; k < stride; ++k) {
                    std::complex<double> want = onto == 0 ? 0.0 : std::complex<double>(from[k], from[stride + k]);
                    for (size_t j = 0; j < count; ++j) {
                        if (k == 0) {
                            // The first and the last bins, each real.
                            want += std::complex<double>(double{a[j][0]} * b[j][0],
                                                         double{a[j][stride]} * b[j][stride]);
                        } else {
                            want += std::complex<double>(a[j][k], a[j][stride + k]) *
                                    std::complex<double>(b[j][k], b[j][stride + k]);
                        }
                    }
                    ASSERT_NEAR(y[k], want.real(), 1e-5) << "bin " << k;
                    ASSERT_NEAR(y[stride + k], want.imag(), 1e-5) << "bin " << k;
                }
            }
        }
    }
}

}  // namespace
}  // namespace zc::engine::test
