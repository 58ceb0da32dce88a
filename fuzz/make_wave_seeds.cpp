// SPDX-License-Identifier: MIT
// Writes the seed corpus of the WAVE decoder's fuzz target into <out>/wave/:
// short responses in every sample format, channel count and header form the
// engine plays, written by the encoder, and a few it refuses.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "dsp/wave.h"

using zc::engine::Response;
using zc::engine::SampleFormat;

namespace {

void Write(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    zc::fuzz::WriteFileBytes(path.string(), bytes.data(), bytes.size());
}

Response Short(int channels, size_t frames, uint32_t rate) {
    Response r;
    r.rate = rate;
    zc::engine::RoutingOf(channels, &r.routing);
    r.channels.assign(channels, std::vector<float>(frames, 0.0f));
    for (int c = 0; c < channels; ++c)
        for (size_t i = 0; i < frames; ++i) r.channels[c][i] = 0.5f / static_cast<float>(1 + i + c);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / "wave";
        std::filesystem::create_directories(dir);
        int n = 0;
        auto next = [&] { return dir / ("wave-" + std::to_string(n++)); };
        const SampleFormat formats[] = {SampleFormat::kPcm16, SampleFormat::kPcm24, SampleFormat::kPcm32,
                                        SampleFormat::kFloat32};
        for (SampleFormat format : formats)
            for (int channels : {1, 2, 4})
                for (bool extensible : {false, true})
                    Write(next(), zc::engine::EncodeWave(Short(channels, 5, 48000), format, extensible));
        // Refused: three channels, a header cut short, a size past the end.
        std::vector<unsigned char> bytes = zc::engine::EncodeWave(Short(1, 3, 44100), SampleFormat::kPcm16);
        std::vector<unsigned char> three_channels = bytes;
        three_channels[22] = 3;
        Write(next(), three_channels);
        Write(next(), std::vector<unsigned char>(bytes.begin(), bytes.begin() + 30));
        std::vector<unsigned char> long_size = bytes;
        long_size[4] = 0xF0;
        Write(next(), long_size);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
