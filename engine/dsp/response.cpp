// SPDX-License-Identifier: MIT
#include "dsp/response.h"

namespace zc::engine {

// Ties channel counts to routings and puts a response into words for messages; RoutingOf leaves
// *routing alone when it refuses a count such as 3.
bool RoutingOf(int channels, Routing* routing) {
    switch (channels) {
        case 1: *routing = Routing::kMono; return true;
        case 2: *routing = Routing::kStereo; return true;
        case 4: *routing = Routing::kTrueStereo; return true;
        default: return false;
    }
}

const char* RoutingName(Routing routing) {
    switch (routing) {
        case Routing::kMono: return "mono";
        case Routing::kStereo: return "stereo";
        case Routing::kTrueStereo: return "true stereo";
    }
    // Reached only by a value outside the enumerators, since the switch names each of them.
    return "?";
}

std::string Describe(const Response& response) {
    return std::to_string(response.rate) + " Hz, " + RoutingName(response.routing) + ", " +
           std::to_string(response.frames()) + " frames";
}

}  // namespace zc::engine
