// SPDX-License-Identifier: MIT
// What the engine makes of an installed filter's data, over arbitrary bytes,
// as a delivery hands them over: the bytes in a heap buffer of exactly their
// length, and that length, through the very function the plugin's load
// callback calls with them (ReadIncoming); AddressSanitizer sees any byte read past the
// member. Besides crashes and sanitizer reports it checks that what is
// accepted is what the engine can play, that the bytes past the file's own
// length change nothing, and that a decoded response survives a round trip
// through the encoder.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dsp/filter_data.h"
#include "dsp/response_check.h"
#include "dsp/wave.h"
#include "fuzz_support.h"
#include "link/intake.h"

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
    // The library's buffer: exactly the member's bytes, none after them (an
    // empty member is still a buffer of its own).
    const std::unique_ptr<unsigned char[]> member(new unsigned char[size]);
    if (size) std::memcpy(member.get(), data, size);

    zc::engine::IncomingFilter delivery;
    std::string why;
    const bool ok = zc::engine::ReadIncoming(ZC_SOURCE_INSTALLED, member.get(), size, 0, &delivery, &why);
    ZC_FUZZ_CHECK(ok == why.empty());
    // zcctl's verdict is the delivery's.
    const zc::engine::MemberVerdict verdict = zc::engine::InspectMember(member.get(), size);
    ZC_FUZZ_CHECK(verdict.ok == ok);
    ZC_FUZZ_CHECK(ok || why == "installed filter refused: " + verdict.reason);
    if (!ok) return 0;
    const Response& response = delivery.response;
    ZC_FUZZ_CHECK(delivery.identity.length == size);

    size_t claimed = 0;
    ZC_FUZZ_CHECK(zc::engine::ClaimedWaveLength(member.get(), size, &claimed, &why));
    ZC_FUZZ_CHECK(claimed <= size && claimed <= zc::engine::kMaxWaveBytes);
    const int channels = response.channel_count();
    ZC_FUZZ_CHECK(channels == 1 || channels == 2 || channels == 4);
    ZC_FUZZ_CHECK(static_cast<int>(response.routing) == channels);
    ZC_FUZZ_CHECK(response.frames() >= 1 && response.frames() <= zc::engine::kMaxResponseFrames);
    ZC_FUZZ_CHECK(response.rate > 0);
    ZC_FUZZ_CHECK(verdict.channels == channels && verdict.frames == response.frames() && verdict.rate == response.rate);
    const double bound = std::pow(10.0, zc::engine::kMaxGainDb / 20.0) * 1.0001;
    for (const std::vector<float>& side : response.channels) {
        ZC_FUZZ_CHECK(side.size() == response.frames());
        for (float v : side) ZC_FUZZ_CHECK(std::isfinite(v));
        ZC_FUZZ_CHECK(zc::engine::PeakOf(side, response.rate).gain <= bound);
    }

    // Exactly the claimed bytes decode the same; what follows them is never
    // looked at (a copy with other bytes after them decodes the same).
    std::vector<unsigned char> exact(member.get(), member.get() + claimed);
    Response again;
    ZC_FUZZ_CHECK(zc::engine::ReadFilterData(exact.data(), exact.size(), &again, &why));
    ZC_FUZZ_CHECK(Same(response, again));
    exact.insert(exact.end(), {0x52, 0x49, 0x46, 0x46, 0xFF, 0xFF, 0xFF, 0xFF});
    ZC_FUZZ_CHECK(zc::engine::ReadFilterData(exact.data(), exact.size(), &again, &why));
    ZC_FUZZ_CHECK(Same(response, again));

    // Float samples written back decode to the very same response.
    const std::vector<unsigned char> encoded = zc::engine::EncodeWave(response, zc::engine::SampleFormat::kFloat32);
    ZC_FUZZ_CHECK(zc::engine::ReadFilterData(encoded.data(), encoded.size(), &again, &why));
    ZC_FUZZ_CHECK(Same(response, again));
    return 0;
}
