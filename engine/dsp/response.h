// SPDX-License-Identifier: MIT
// An impulse response as the engine plays it: one to four planar channels of
// the same length at one sample rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zc::engine {

// How the channels of a response map the two inputs to the two outputs.
enum class Routing {
    kMono = 1,        // one response on both sides
    kStereo = 2,      // left to left, right to right
    kTrueStereo = 4,  // LL, LR, RL, RR: input side first, output side second
};

// The routing of a channel count, or false for a count the engine does not play.
bool RoutingOf(int channels, Routing* routing);
const char* RoutingName(Routing routing);

struct Response {
    uint32_t rate = 0;
    Routing routing = Routing::kMono;
    std::vector<std::vector<float>> channels;

    size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
    int channel_count() const { return static_cast<int>(channels.size()); }
};

// Sample rates the engine plays, and responses it reads, at.
constexpr uint32_t kMinRate = 1000;
constexpr uint32_t kMaxRate = 768000;

// Longest response the engine convolves, counted at the rate it is played:
// 21.8 s at 48 kHz, far beyond any room or speaker correction.
constexpr size_t kMaxResponseFrames = size_t{1} << 20;

// "48000 Hz, stereo, 1024 frames": for log lines.
std::string Describe(const Response& response);

}  // namespace zc::engine
