// SPDX-License-Identifier: MIT
// Delivery of an installed filter, end to end (read the record, open the
// entry, open the package, check its version, extract the member, call the
// engine), against inflating the same bytes with zlib directly.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "support/library.h"
#include "support/package_builder.h"
#include "zurocontrol.h"

namespace {

using zc::test::Method;

// Compressible but not trivially: filter taps with some noise.
std::string FilterData(size_t size) {
    // The seed is fixed, so a given size yields the same bytes on every call, and both benchmarks
    // work on identical data.
    std::mt19937 random(7);
    std::string data(size, '\0');
    // The XOR alters only the low two bits: at i = 250 the byte is 248 to 251, and at i = 251 the
    // ramp restarts at 0 to 3.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i % 251) ^ (random() % 4));
    return data;
}

size_t g_checksum = 0;
// Reads the first byte, so a delivery must hand over at least one.
int32_t ZC_CALL OnLoad(int32_t, const unsigned char* data, int32_t, int32_t) {
    g_checksum += data[0];
    return 0;
}

// A started library whose selection designates one installed filter.
class InstalledFilter : public zc::test::StoppedLibraryTest {
public:
    // The package and its catalogue entry are in place before the library starts; the selection is
    // written afterwards and names the same {bench} key. A failed start does not stop the
    // constructor, so callers check ok() first.
    InstalledFilter(size_t size, Method method) : data_(FilterData(size)) {
        const std::string package =
            zc::test::WriteValidPackage(store_.dir() + "/bench.zcf", {}, {{"filter.bin", data_, method}});
        const std::string entry = zc::test::kCataloguePath + "\\{bench}";
        zc::test::PutValue(zc::RootLocalMachine(), entry, "ZCFPath", zc::test::Sz(package));
        zc::test::PutValue(zc::RootLocalMachine(), entry, "FilePath", zc::test::Sz("filter.bin"));
        started_ = ZCInitialise() == StatusOk;
        PutSelection("FilterHandle", zc::test::Dword(-1));
        PutSelection("FilterKey", zc::test::Field64("{bench}"));
        THRegisterLoadFilter(OnLoad);
        compressed_ = zc::test::Deflate(data_);
    }
    bool ok() const { return started_; }
    const std::string& data() const { return data_; }
    const std::string& compressed() const { return compressed_; }
    // Overridden so that the fixture can be created as a plain object, with no test runner.
    void TestBody() override {}

private:
    std::string data_;
    std::string compressed_;
    bool started_ = false;
};

// Raw inflate of the member's deflate stream into a buffer of its size.
void Inflate(const std::string& compressed, std::string& out) {
    z_stream stream{};
    // Negative window bits select a raw deflate stream, without zlib header or checksum, as zip
    // members hold it.
    inflateInit2(&stream, -MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // One call is enough because the caller has already sized out to the full uncompressed length.
    inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
}

void BM_Delivery(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const Method method = state.range(1) ? Method::Deflated : Method::Stored;
    // Built before the loop, so packaging and start-up stay out of the timing.
    InstalledFilter fixture(size, method);
    if (!fixture.ok()) {
        state.SkipWithError("the library did not start");
        return;
    }
    for (auto _ : state) {
        if (THRequestCurrentFilter() != StatusOk) {
            state.SkipWithError("delivery failed");
            break;
        }
    }
    // Counts uncompressed bytes, as BM_RawInflate does, so the two rates compare directly: 10
    // iterations of 64 KiB give 655,360.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    ZCUninitialise();
}

void BM_RawInflate(benchmark::State& state) {
    const std::string data = FilterData(static_cast<size_t>(state.range(0)));
    const std::string compressed = zc::test::Deflate(data);
    // Allocated once and reused, so the raw figure includes no buffer allocation.
    std::string out(data.size(), '\0');
    for (auto _ : state) {
        Inflate(compressed, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Checked after the loop to keep the comparison untimed; it sees the last iteration's output.
    if (out != data) state.SkipWithError("inflate mismatch");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

constexpr int64_t k64KiB = 64 << 10;
constexpr int64_t k16MiB = 16 << 20;

// The second argument picks the method: 1 deflated, 0 stored, which shows delivery without
// inflation.
BENCHMARK(BM_Delivery)->Args({k64KiB, 1})->Args({k64KiB, 0})->Args({k16MiB, 1})->Args({k16MiB, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawInflate)->Arg(k64KiB)->Arg(k16MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
