// SPDX-License-Identifier: MIT
// zc_wav: test signals in, recordings checked, for the demonstration and the
// tests that run the plugin in hosts we did not write (lv2apply, PipeWire).
//
//   zc_wav impulse OUT.wav [--rate R] [--frames N] [--every N] [--at F]
//       a float WAVE of impulses of 1.0 on both sides, at F (0) and every N
//       after
//   zc_wav builtin HANDLE OUT.wav [--rate R]
//       the response of a built-in filter, resampled to R when it is another
//   zc_wav info FILE.wav
//   zc_wav compare RECORDED.wav RESPONSE.wav... [--latency L] [--tolerance T]
//       the recording of one impulse on both sides at frame L against each
//       response; names the closest, exit 0 when it is within T (1e-6)
//   zc_wav train RECORDED.wav --every N --count K A.wav B.wav [--tolerance T]
//       the recording of K impulses N apart: each period must hold A, then
//       from some period on B, with at most two periods of crossfade
//       between; exit 0 when it does and no impulse is missing. A recording
//       of four channels holds what was sent in its last two: each period
//       then starts on the frame of its impulse sent, so that any delay
//       fails
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dsp/resample.h"
#include "dsp/rooms.h"
#include "dsp/wave.h"

namespace {

using zc::engine::Response;

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "zc_wav: %s\nusage: zc_wav impulse|builtin|info|compare|train ... (see the source's head)\n", why);
    std::exit(2);
}

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    double Number(const std::string& name, double otherwise) const {
        auto it = options.find(name);
        if (it == options.end()) return otherwise;
        char* end = nullptr;
        const double v = std::strtod(it->second.c_str(), &end);
        if (!end || *end) Usage(("--" + name + " wants a number").c_str());
        return v;
    }
};

Arguments Parse(int argc, char** argv) {
    Arguments a;
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) == 0) {
            if (i + 1 >= argc) Usage((std::string(argv[i]) + " wants a value").c_str());
            a.options[argv[i] + 2] = argv[i + 1];
            ++i;
        } else {
            a.positional.push_back(argv[i]);
        }
    }
    return a;
}

Response Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Response r;
    std::string why;
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "zc_wav: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    if (!zc::engine::DecodeWave(bytes.data(), bytes.size(), &r, &why)) {
        std::fprintf(stderr, "zc_wav: %s: %s\n", path.c_str(), why.c_str());
        std::exit(1);
    }
    return r;
}

void Write(const std::string& path, const Response& r) {
    const std::vector<unsigned char> bytes = zc::engine::EncodeWave(r, zc::engine::SampleFormat::kFloat32);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "zc_wav: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// What one impulse on both inputs gives on output side `to`.
std::vector<float> BothSides(const Response& r, int to) {
    std::vector<float> out(r.frames(), 0.0f);
    for (int from = 0; from < 2; ++from) {
        for (size_t i = 0; i < r.frames(); ++i) {
            switch (r.routing) {
                case zc::engine::Routing::kMono: out[i] += from == to ? r.channels[0][i] : 0.0f; break;
                case zc::engine::Routing::kStereo: out[i] += from == to ? r.channels[from][i] : 0.0f; break;
                case zc::engine::Routing::kTrueStereo: out[i] += r.channels[from * 2 + to][i]; break;
            }
        }
    }
    return out;
}

// The largest difference between the recording from `at` on, over `length`
// frames, and the response (zeros past its end).
double ErrorAt(const Response& recorded, size_t at, size_t length, const Response& response) {
    double worst = 0;
    for (int side = 0; side < 2; ++side) {
        const std::vector<float>& got = recorded.channels[std::min(side, recorded.channel_count() - 1)];
        const std::vector<float> want = BothSides(response, side);
        for (size_t i = 0; i < length; ++i) {
            const double g = at + i < got.size() ? got[at + i] : 0.0;
            const double w = i < want.size() ? want[i] : 0.0;
            worst = std::max(worst, std::fabs(g - w));
        }
    }
    return worst;
}

int Impulse(const Arguments& a) {
    if (a.positional.size() != 1) Usage("impulse OUT.wav");
    const uint32_t rate = static_cast<uint32_t>(a.Number("rate", 48000));
    const size_t frames = static_cast<size_t>(a.Number("frames", rate));
    const size_t every = static_cast<size_t>(a.Number("every", 0));
    const size_t first = static_cast<size_t>(a.Number("at", 0));
    Response r;
    r.rate = rate;
    r.routing = zc::engine::Routing::kStereo;
    r.channels.assign(2, std::vector<float>(frames, 0.0f));
    for (size_t at = first; at < frames; at += every ? every : frames) r.channels[0][at] = r.channels[1][at] = 1.0f;
    Write(a.positional[0], r);
    return 0;
}

int Builtin(const Arguments& a) {
    if (a.positional.size() != 2) Usage("builtin HANDLE OUT.wav");
    const int32_t handle = std::atoi(a.positional[0].c_str());
    int room;
    uint32_t rate;
    Response r;
    if (handle == zc::engine::kPassThroughHandle) {
        r.rate = 48000;
        r.channels.assign(1, std::vector<float>{1.0f});
    } else if (zc::engine::RoomOfHandle(handle, &room, &rate)) {
        r = zc::engine::SynthesiseRoom(room, rate);
    } else {
        Usage("no such built-in filter");
    }
    const uint32_t to = static_cast<uint32_t>(a.Number("rate", r.rate));
    if (to != r.rate) {
        Response converted;
        std::string why;
        if (!zc::engine::Resample(r, to, &converted, &why)) {
            std::fprintf(stderr, "zc_wav: %s\n", why.c_str());
            return 1;
        }
        r = std::move(converted);
    }
    Write(a.positional[1], r);
    return 0;
}

int Info(const Arguments& a) {
    if (a.positional.size() != 1) Usage("info FILE.wav");
    std::printf("%s: %s\n", a.positional[0].c_str(), zc::engine::Describe(Read(a.positional[0])).c_str());
    return 0;
}

double Db(double v) { return v > 0 ? 20 * std::log10(v) : -INFINITY; }

int Compare(const Arguments& a) {
    if (a.positional.size() < 2) Usage("compare RECORDED.wav RESPONSE.wav...");
    const Response recorded = Read(a.positional[0]);
    const size_t latency = static_cast<size_t>(a.Number("latency", 0));
    const double tolerance = a.Number("tolerance", 1e-6);
    size_t best = 0;
    double best_error = INFINITY;
    for (size_t i = 1; i < a.positional.size(); ++i) {
        const Response response = Read(a.positional[i]);
        const double e = ErrorAt(recorded, latency, recorded.frames() - std::min(latency, recorded.frames()), response);
        std::printf("  %-28s max error %.3g\n", a.positional[i].c_str(), e);
        if (e < best_error) {
            best_error = e;
            best = i;
        }
    }
    double peak = 0, energy = 0;
    for (const auto& side : recorded.channels)
        for (float v : side) {
            peak = std::max(peak, double{std::fabs(v)});
            energy += double{v} * v;
        }
    const bool within = best_error <= tolerance;
    std::printf("closest: %s (max error %.3g, %s %.0e); output peak %.1f dBFS, energy %.1f dB\n",
                a.positional[best].c_str(), best_error, within ? "within" : "NOT within", tolerance, Db(peak),
                10 * std::log10(std::max(energy / recorded.channel_count(), 1e-30)));
    return within ? 0 : 1;
}

int Train(const Arguments& a) {
    if (a.positional.size() != 3) Usage("train RECORDED.wav --every N --count K A.wav B.wav");
    const Response recorded = Read(a.positional[0]);
    const Response responses[2] = {Read(a.positional[1]), Read(a.positional[2])};
    const size_t every = static_cast<size_t>(a.Number("every", 0));
    const size_t count = static_cast<size_t>(a.Number("count", 0));
    const double tolerance = a.Number("tolerance", 1e-5);
    if (every == 0 || count == 0) Usage("train wants --every and --count");

    // Where each impulse starts: every impulse sent, when the recording
    // holds what was sent (the player's own hiccups move them all, and
    // the response must follow each from its own frame); or else every
    // `every` frames from where the recording first leaves silence.
    const bool sent = recorded.channel_count() == 4;
    std::vector<size_t> starts;
    if (sent) {
        for (size_t i = 0; i < recorded.frames(); ++i)
            if (recorded.channels[2][i] > 0.5f && (starts.empty() || i >= starts.back() + every / 2)) starts.push_back(i);
        if (starts.size() != count) {
            std::printf("%zu impulses were sent, not %zu\n", starts.size(), count);
            return 1;
        }
    } else {
        size_t start = recorded.frames();
        for (size_t i = 0; i < recorded.frames() && start == recorded.frames(); ++i)
            for (const auto& side : recorded.channels)
                if (std::fabs(side[i]) > 1e-4) start = std::min(start, i);
        if (start + count * every > recorded.frames()) {
            std::printf("the recording holds %zu frames from its first impulse at %zu, %zu impulses need %zu: some are "
                        "lost\n",
                        recorded.frames() - std::min(start, recorded.frames()), start, count, count * every);
            return 1;
        }
        for (size_t k = 0; k < count; ++k) starts.push_back(start + k * every);
    }
    std::string sequence;  // A, B or x (neither) per period
    size_t moved = 0;      // sent impulses off the first one's grid
    for (size_t k = 0; k < count; ++k) {
        const size_t length = k + 1 < count ? std::min(every, starts[k + 1] - starts[k]) : every;
        const double ea = ErrorAt(recorded, starts[k], length, responses[0]);
        const double eb = ErrorAt(recorded, starts[k], length, responses[1]);
        sequence += ea <= tolerance ? 'A' : eb <= tolerance ? 'B' : 'x';
        if (starts[k] != starts[0] + k * every) ++moved;
    }
    std::printf("first impulse %s at frame %zu (%zu later ones off its grid, moved by the player); periods: %s\n",
                sent ? "sent" : "heard", starts[0], moved, sequence.c_str());
    const size_t first_not_a = sequence.find_first_not_of('A');
    const size_t first_b = sequence.find('B');
    const size_t mixed = first_b == std::string::npos ? 0 : first_b - first_not_a;
    const bool ok = first_not_a != 0 && first_not_a != std::string::npos && first_b != std::string::npos &&
                    mixed <= 2 && sequence.find_first_not_of('B', first_b) == std::string::npos;
    std::printf("%s: %zu x A, %zu crossfaded, %zu x B, within %.0e\n", ok ? "ok" : "FAILED",
                first_not_a == std::string::npos ? count : first_not_a, mixed,
                first_b == std::string::npos ? 0 : count - first_b, tolerance);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) Usage("no command");
    const std::string command = argv[1];
    const Arguments a = Parse(argc, argv);
    if (command == "impulse") return Impulse(a);
    if (command == "builtin") return Builtin(a);
    if (command == "info") return Info(a);
    if (command == "compare") return Compare(a);
    if (command == "train") return Train(a);
    Usage(("unknown command " + command).c_str());
}
