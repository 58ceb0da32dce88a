// SPDX-License-Identifier: MIT
// Real FFTs of power-of-two sizes with the spectrum kept in two halves, real
// parts then imaginary parts, so that the products the convolver sums over
// them vectorise. Our own: a real transform of size n is a complex one of
// n / 2 (the even samples the real parts, the odd ones the imaginary) and a
// last pass that pulls the two apart; the complex one is a Stockham
// transform (each pass from one array to the other, the output in order,
// nothing to reorder) of radix 4, and 2 for the last pass of an odd power,
// in vectors across the points a pass takes together (AVX2 where the
// processor has it, four lanes otherwise). Its tables are made once per size
// and then read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zc::engine {

// A zeroed array of floats aligned for the vector loops.
class Floats {
public:
    Floats() = default;
    explicit Floats(size_t count);
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    size_t size() const { return size_; }
    float& operator[](size_t i) { return data_[i]; }
    float operator[](size_t i) const { return data_[i]; }

private:
    struct Free {
        void operator()(float* p) const;
    };
    std::unique_ptr<float[], Free> data_;
    size_t size_ = 0;
};

// Floats per half of a spectrum of an FFT of size `size`: size / 2, the
// bins below the last, whose real value (the first's imaginary part is
// always zero) stands in the first's imaginary part. A spectrum takes twice
// this: the real parts, then the imaginary parts.
size_t SpectrumStride(uint32_t size);

class Fft {
public:
    // The tables for `size` (a power of two from 2 up), made on first use
    // and kept for the process.
    static const Fft& Of(uint32_t size);
    // Tables of one's own, for a transform used once.
    explicit Fft(uint32_t size);

    uint32_t size() const { return size_; }
    size_t stride() const { return stride_; }
    // Floats of the array a transform works in beside its own two.
    size_t scratch() const { return size_; }
    // time (size values) to its spectrum.
    void Forward(const float* time, float* spectrum, float* scratch) const;
    // A spectrum back to time, unscaled (size times the inverse).
    void Inverse(const float* spectrum, float* time, float* scratch) const;

    // One pass of the complex transform of size / 2: sub-transforms of
    // `points`, `apart` of them interleaved; its twiddles (for p below
    // points / 4, the factors of p, 2p and 3p, real then imaginary: six
    // rows), and where a vector holds several interleaved sub-transforms,
    // the same spread over them.
    struct Pass {
        uint32_t points, apart;
        const float *twiddles, *spread;
    };
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

private:
    uint32_t size_;
    size_t stride_;
    std::vector<Pass> passes_;  // into table_
    std::vector<float> table_;
    // The factors that pull the halves apart: e^(-2 pi i k / size), k up to
    // size / 4.
    std::vector<float> split_re_, split_im_;
};

// y = from + the sum over j < count of a[j] x b[j], bin by bin, for spectra
// of `stride` floats per half; from may be y, or null for zeros.
void MultiplySum(float* y, const float* from, const float* const a[], const float* const b[], size_t count,
                 size_t stride);

}  // namespace zc::engine
