// SPDX-License-Identifier: MIT
// The engine's WAVE decoder over arbitrary bytes, as a delivery hands them
// over: a pointer and no length, so only the file's own length bounds what
// is read. Besides crashes and sanitizer reports it checks that what is
// accepted is what the engine can play, that the bytes past the claimed
// length change nothing, and that a decoded response survives a round trip
// through the encoder.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "dsp/wave.h"

namespace {

using zc::engine::Response;

bool Same(const Response& a, const Response& b) {
    if (a.rate != b.rate || a.routing != b.routing || a.channels.size() != b.channels.size()) return false;
    for (size_t c = 0; c < a.channels.size(); ++c)
        if (a.channels[c].size() != b.channels[c].size() ||
            std::memcmp(a.channels[c].data(), b.channels[c].data(), a.channels[c].size() * sizeof(float)) != 0)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The claimed length needs the first 8 bytes; a delivery always has them
    // (anything shorter is no file the library would deliver).
    if (size < 8) return 0;
    size_t claimed = 0;
    std::string why;
    const bool has_length = zc::engine::ClaimedWaveLength(data, &claimed, &why);
    ZC_FUZZ_CHECK(has_length || !why.empty());

    Response response;
    why.clear();
    const bool ok = zc::engine::DecodeWave(data, size, &response, &why);
    ZC_FUZZ_CHECK(ok == why.empty());
    if (!ok) return 0;

    ZC_FUZZ_CHECK(has_length && claimed <= size && claimed <= zc::engine::kMaxWaveBytes);
    const int channels = response.channel_count();
    ZC_FUZZ_CHECK(channels == 1 || channels == 2 || channels == 4);
    ZC_FUZZ_CHECK(static_cast<int>(response.routing) == channels);
    ZC_FUZZ_CHECK(response.frames() >= 1 && response.frames() <= zc::engine::kMaxResponseFrames);
    ZC_FUZZ_CHECK(response.rate > 0);
    for (const std::vector<float>& side : response.channels) {
        ZC_FUZZ_CHECK(side.size() == response.frames());
        for (float v : side) ZC_FUZZ_CHECK(std::isfinite(v));
    }

    // Exactly the claimed bytes decode the same; what follows them is never
    // looked at (a copy with other bytes after them decodes the same).
    std::vector<unsigned char> exact(data, data + claimed);
    Response again;
    ZC_FUZZ_CHECK(zc::engine::DecodeWave(exact.data(), exact.size(), &again, &why));
    ZC_FUZZ_CHECK(Same(response, again));
    exact.insert(exact.end(), {0x52, 0x49, 0x46, 0x46, 0xFF, 0xFF, 0xFF, 0xFF});
    ZC_FUZZ_CHECK(zc::engine::DecodeWave(exact.data(), exact.size(), &again, &why));
    ZC_FUZZ_CHECK(Same(response, again));

    // Float samples written back decode to the very same response.
    const std::vector<unsigned char> encoded = zc::engine::EncodeWave(response, zc::engine::SampleFormat::kFloat32);
    ZC_FUZZ_CHECK(zc::engine::DecodeWave(encoded.data(), encoded.size(), &again, &why));
    ZC_FUZZ_CHECK(Same(response, again));
    return 0;
}
