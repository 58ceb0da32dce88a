// SPDX-License-Identifier: MIT
// Real FFTs of power-of-two sizes with the spectrum kept in two halves, real
// parts then imaginary parts, so that the products the convolver sums over
// them vectorise. FFTW's vector code works on interleaved spectra only: the
// transforms go through one of the caller's (a Scratch) and are split or
// joined around it. One pair of plans per size for the whole process, made
// once (FFTW's planner, not thread-safe, behind a lock) and then used from
// any thread on any arrays of the same alignment (Floats gives it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zc::engine {

// A zeroed array of floats aligned for the FFTs and the vector loops.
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
    // The plans for `size` (a power of two from 2 up), made on first use.
    static const Fft& Of(uint32_t size);

    uint32_t size() const { return size_; }
    size_t stride() const { return stride_; }
    // Floats of the interleaved spectrum a transform goes through.
    size_t scratch() const { return 2 * (size_ / 2 + 1); }
    // time (size values) to its spectrum.
    void Forward(const float* time, float* spectrum, float* scratch) const;
    // A spectrum back to time, unscaled (size times the inverse).
    void Inverse(const float* spectrum, float* time, float* scratch) const;

private:
    explicit Fft(uint32_t size);
    uint32_t size_;
    size_t stride_;
    void* forward_ = nullptr;
    void* inverse_ = nullptr;
};

// y = from + the sum over j < count of a[j] x b[j], bin by bin, for spectra
// of `stride` floats per half; from may be y, or null for zeros.
void MultiplySum(float* y, const float* from, const float* const a[], const float* const b[], size_t count,
                 size_t stride);

}  // namespace zc::engine
