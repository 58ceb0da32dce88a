// SPDX-License-Identifier: MIT
// SHA-256 (FIPS 180-4), enough to fingerprint delivered filter data without
// pulling in a crypto library for one digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zcctl {

class Sha256 {
public:
    Sha256();
    void Update(const void* data, size_t size);
    // Finishes the digest; the object must not be updated afterwards.
    std::array<uint8_t, 32> Final();

private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> buffer_{};
    size_t buffered_ = 0;
    uint64_t total_bytes_ = 0;
};

// Lower-case hex of the digest of size bytes at data.
std::string Sha256Hex(const void* data, size_t size);

}  // namespace zcctl
