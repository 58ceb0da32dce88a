// SPDX-License-Identifier: MIT
// ExtractPackageMember against the raw cost of the same member's bytes:
// inflating them with zlib directly (deflated members), or reading them
// from the file (stored members). Both run alternately in each iteration;
// "ratio" is extraction time over raw time.
//
// For deflated members "minizip" is the ratio of what unzReadCurrentFile
// would cost whoever called it: inflate fed 16 KiB of input at a time
// (minizip's fixed buffer) and a CRC-32 over the output, in memory. The
// extraction gives inflate its input in one call and skips the CRC-32.
//
// Targets: a 16 MiB member within 1.10x of raw inflate; a 64 KiB member
// under 1 ms.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "core/status.h"
#include "package/package_reader.h"
#include "support/package_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSmall = 64 << 10;
constexpr size_t kLarge = 16 << 20;

// Something like filter data: 16-bit samples of a decaying, noisy response.
// Deflates to about three quarters.
std::string FilterData(size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (size_t i = 0; i + 1 < size; i += 2) {
        const double decay = 30000.0 / (1.0 + static_cast<double>(i % 65536) / 512.0);
        const auto sample = static_cast<int16_t>(decay * noise(random) / 4.0);
        bytes[i] = static_cast<char>(sample & 0xFF);
        bytes[i + 1] = static_cast<char>((sample >> 8) & 0xFF);
    }
    return bytes;
}

struct Member {
    std::string name;
    std::string raw;  // the bytes as they lie in the archive
    uint64_t offset = 0;  // of those bytes in the file
    uint32_t size = 0;
    bool deflated = false;
};

// One package holding every member, written once per run.
class Packages {
public:
    Packages() {
        dir_ = std::filesystem::temp_directory_path() / ("zc-bench-" + std::to_string(std::random_device()()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "bench.zcf").string();
        zc::test::PackageBuilder builder;
        builder.AddVersion();
        for (const size_t size : {kSmall, kLarge}) {
            const std::string data = FilterData(size);
            builder.Add("stored-" + std::to_string(size), data, zc::test::Method::Stored);
            builder.Add("deflated-" + std::to_string(size), data, zc::test::Method::Deflated);
        }
        builder.Write(path_);
    }
    ~Packages() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::string& path() const { return path_; }

    // The member's bytes as stored, read in raw mode, and where they lie.
    Member Find(const std::string& name) const {
        const zc::Archive archive(unzOpen(path_.c_str()));
        unz_file_info64 info;
        int method = 0;
        if (!archive || unzLocateFile(archive.get(), name.c_str(), zc::kCaseInsensitive) != UNZ_OK ||
            unzGetCurrentFileInfo64(archive.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile2(archive.get(), &method, nullptr, 1) != UNZ_OK)
            throw std::runtime_error("cannot read " + name);
        Member m{name, std::string(info.compressed_size, '\0'), unzGetCurrentFileZStreamPos64(archive.get()),
                 static_cast<uint32_t>(info.uncompressed_size), method == Z_DEFLATED};
        const int got = unzReadCurrentFile(archive.get(), m.raw.data(), static_cast<unsigned>(m.raw.size()));
        unzCloseCurrentFile(archive.get());
        if (got != static_cast<int>(m.raw.size())) throw std::runtime_error("cannot read " + name);
        return m;
    }

private:
    std::filesystem::path dir_;
    std::string path_;
};

const Packages& ThePackages() {
    static const Packages packages;
    return packages;
}

// Raw cost, deflated: a buffer of the member's size and one inflate.
void RawInflate(const Member& m) {
    auto* out = static_cast<unsigned char*>(std::malloc(m.size));
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.raw.data()));
    z.avail_in = static_cast<uInt>(m.raw.size());
    z.next_out = out;
    z.avail_out = m.size;
    if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != m.size) throw std::runtime_error("inflate");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out);
    std::free(out);
}

// minizip's way through the same bytes, in memory.
void ChunkedInflateWithCrc(const Member& m) {
    constexpr size_t kChunk = 16384;  // UNZ_BUFSIZE
    auto* out = static_cast<unsigned char*>(std::malloc(m.size));
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_out = out;
    z.avail_out = m.size;
    uLong crc = crc32(0, nullptr, 0);
    for (size_t at = 0; z.avail_out > 0 && at < m.raw.size();) {
        const size_t chunk = std::min(kChunk, m.raw.size() - at);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.raw.data() + at));
        z.avail_in = static_cast<uInt>(chunk);
        at += chunk;
        Bytef* const before = z.next_out;
        const int result = inflate(&z, Z_SYNC_FLUSH);
        crc = crc32(crc, before, static_cast<uInt>(z.next_out - before));
        if (result != Z_OK) break;
    }
    if (z.total_out != m.size) throw std::runtime_error("inflate");
    inflateEnd(&z);
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(out);
    std::free(out);
}

// Raw cost, stored: a buffer of the member's size and one read from the file.
void RawRead(const std::string& path, const Member& m) {
    auto* out = static_cast<unsigned char*>(std::malloc(m.size));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || std::fseek(f, static_cast<long>(m.offset), SEEK_SET) != 0 || std::fread(out, 1, m.size, f) != m.size)
        throw std::runtime_error("read");
    std::fclose(f);
    benchmark::DoNotOptimize(out);
    std::free(out);
}

void BM_ExtractPackageMember(benchmark::State& state, const char* kind, size_t size) {
    const Packages& packages = ThePackages();
    const Member member = packages.Find(std::string(kind) + "-" + std::to_string(size));
    Clock::duration extract{}, raw{}, minizip{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        zc::MemberBuffer data;
        uint32_t length = 0;
        if (zc::ExtractPackageMember(packages.path().c_str(), member.name.c_str(), &data, &length) != StatusOk ||
            length != member.size) {
            state.SkipWithError("extraction failed");
            break;
        }
        benchmark::DoNotOptimize(data.get());
        data.reset();
        const Clock::time_point middle = Clock::now();
        if (member.deflated) {
            RawInflate(member);
        } else {
            RawRead(packages.path(), member);
        }
        const Clock::time_point end = Clock::now();
        if (member.deflated) ChunkedInflateWithCrc(member);
        extract += middle - start;
        raw += end - middle;
        minizip += Clock::now() - end;
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    using Seconds = std::chrono::duration<double>;
    const double iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() / iterations;
    state.counters["ratio"] = Seconds(extract) / Seconds(raw);
    if (member.deflated) state.counters["minizip"] = Seconds(minizip) / Seconds(raw);
    state.counters["compressed"] = static_cast<double>(member.raw.size()) / static_cast<double>(size);
}

BENCHMARK_CAPTURE(BM_ExtractPackageMember, deflated_64KiB, "deflated", kSmall)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExtractPackageMember, stored_64KiB, "stored", kSmall)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExtractPackageMember, deflated_16MiB, "deflated", kLarge)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExtractPackageMember, stored_16MiB, "stored", kLarge)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
