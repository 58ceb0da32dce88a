// SPDX-License-Identifier: MIT
// The platform's host on a fresh store (the POSIX store in a private
// directory, or the Windows registry with Software\Zuro emptied: run the
// Windows build under Wine for its figures): key open, value read and write,
// subkey walks, the named mutex, and the cross-process notification
// latency (write here, event signalled in a zc_peer process).
//
//   zc_host_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/names.h"
#if !defined(_WIN32)
#include "sqlite_floor.h"
#endif
#include "support/peer.h"
#include "support/store.h"

namespace {

using zc::HKey;
using zc::HObject;

const char* const kSelected = zc::kSelectionKeyPath;

std::string g_dir;
std::unique_ptr<zc::test::ScopedStore> g_store;

zc::Host& H() { return g_store->host(); }

uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

HKey CreateKey(HKey parent, const std::string& path) {
    HKey key = nullptr;
    if (H().RegCreateKeyEx(parent, path.c_str(), 0, zc::kKeyAllAccess, &key) != 0) std::abort();
    return key;
}

int32_t SetDword(HKey key, const char* name, uint32_t value) {
    return H().RegSetValueEx(key, name, zc::kRegDword, reinterpret_cast<const uint8_t*>(&value), sizeof value);
}

// A key with count subkeys, made once.
HKey KeyWithChildren(int count) {
    std::string path = "Software\\Zuro\\Walk" + std::to_string(count);
    HKey key = CreateKey(zc::RootLocalMachine(), path);
    char name[64];
    uint32_t length = sizeof name;
    if (H().RegEnumKeyEx(key, 0, name, &length, nullptr) == zc::kErrorNoMoreItems) {
        for (int i = 0; i < count; ++i) {
            char entry[64];
            std::snprintf(entry, sizeof entry, "{%08X-0000-4000-8000-%012d}", i * 2654435761u, i);
            HKey child = CreateKey(key, entry);
            H().RegCloseKey(child);
        }
    }
    return key;
}

void BM_OpenClose6Levels(benchmark::State& state) {
    H().RegCloseKey(CreateKey(zc::RootCurrentUser(), kSelected));
    for (auto _ : state) {
        HKey key = nullptr;
        if (H().RegOpenKeyEx(zc::RootCurrentUser(), kSelected, 0, zc::kKeyAllAccess, &key) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        H().RegCloseKey(key);
    }
}
BENCHMARK(BM_OpenClose6Levels);

void BM_ReadDword(benchmark::State& state) {
    HKey key = CreateKey(zc::RootCurrentUser(), kSelected);
    SetDword(key, "RoomID", 5);
    for (auto _ : state) {
        uint32_t value = 0;
        uint32_t size = sizeof value;
        uint32_t type = 0;
        if (H().RegQueryValueEx(key, "RoomID", &type, reinterpret_cast<uint8_t*>(&value), &size) != 0) {
            state.SkipWithError("query failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    H().RegCloseKey(key);
}
BENCHMARK(BM_ReadDword);

void BM_WriteDword(benchmark::State& state) {
    HKey key = CreateKey(zc::RootCurrentUser(), kSelected);
    uint32_t value = 0;
    for (auto _ : state) {
        if (SetDword(key, "RoomID", ++value) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    H().RegCloseKey(key);
}
BENCHMARK(BM_WriteDword);

void BM_WriteSz64(benchmark::State& state) {
    HKey key = CreateKey(zc::RootCurrentUser(), kSelected);
    char field[64] = "Headphones model";
    uint32_t round = 0;
    for (auto _ : state) {
        field[20] = static_cast<char>('A' + (++round % 26));
        if (H().RegSetValueEx(key, "SpkModel", zc::kRegSz, reinterpret_cast<const uint8_t*>(field), 64) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    H().RegCloseKey(key);
}
BENCHMARK(BM_WriteSz64);

// The catalogue walk: a 64-byte buffer reset before each call, with the
// last-write time, from index 0 until no more items.
void BM_SubkeyWalk(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    HKey key = KeyWithChildren(count);
    for (auto _ : state) {
        int seen = 0;
        for (uint32_t index = 0;; ++index) {
            char name[64];
            uint32_t length = sizeof name;
            uint64_t last_write = 0;
            int32_t rc = H().RegEnumKeyEx(key, index, name, &length, &last_write);
            if (rc != 0) break;
            ++seen;
        }
        if (seen != count) {
            state.SkipWithError("walk saw the wrong number of keys");
            break;
        }
    }
    state.counters["per_entry_ns"] =
        benchmark::Counter(static_cast<double>(count) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
    H().RegCloseKey(key);
}
BENCHMARK(BM_SubkeyWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MutexTakeRelease(benchmark::State& state) {
    HObject mutex = nullptr;
    if (H().CreateMutex("ZCRegMutex", &mutex) != 0) {
        state.SkipWithError("create failed");
        return;
    }
    for (auto _ : state) {
        if (H().WaitForSingleObject(mutex, zc::kInfinite) != zc::kWaitObject0) {
            state.SkipWithError("wait failed");
            break;
        }
        H().ReleaseMutex(mutex);
    }
    H().CloseHandle(mutex);
}
BENCHMARK(BM_MutexTakeRelease);

#if !defined(_WIN32)
// SQLite alone under the store (sqlite_floor.h).
void BM_SqliteFloorWrite(benchmark::State& state) {
    SqliteFloor floor(g_dir + "/floor.db");
    for (auto _ : state) floor.Write();
}
BENCHMARK(BM_SqliteFloorWrite);

void BM_SqliteFloorRead(benchmark::State& state) {
    SqliteFloor floor(g_dir + "/floor.db");
    for (auto _ : state) floor.Read();
}
BENCHMARK(BM_SqliteFloorRead);
#endif  // !_WIN32: a floor of the POSIX store


double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

// One round trip: write here; the peer, armed on the key's subtree, sees
// its event signalled, notes the time, re-arms and reports. Reported: from
// the start of the write call, and from its return (the commit), to the
// moment the other process's wait returned.
void BM_CrossProcessNotify(benchmark::State& state) {
    const int rounds = static_cast<int>(state.range(0));
    HKey key = CreateKey(zc::RootCurrentUser(), kSelected);
    std::vector<double> from_call;
    std::vector<double> from_commit;
    for (auto _ : state) {
        zc::test::Peer peer({"echo-changes", "HKCU", "Software\\Zuro\\ZuroControl\\1.0\\TavinHph", std::to_string(rounds)},
                            {{"ZC_REGISTRY_DIR", g_dir}});
        if (!peer.Expect("armed")) {
            state.SkipWithError("peer did not arm");
            break;
        }
        for (int i = 0; i < rounds; ++i) {
            uint64_t before = MonotonicNs();
            SetDword(key, "RoomID", static_cast<uint32_t>(i));
            uint64_t after = MonotonicNs();
            std::optional<std::string> line = peer.ReadLine();
            if (!line || line->rfind("changed ", 0) != 0) {
                state.SkipWithError("peer did not see the change");
                return;
            }
            uint64_t seen = std::stoull(line->substr(8));
            // Signed: the other process may wake before the write call has
            // returned here (the Windows registry signals inside the call).
            from_call.push_back(static_cast<double>(static_cast<int64_t>(seen - before)) / 1000.0);
            from_commit.push_back(static_cast<double>(static_cast<int64_t>(seen - after)) / 1000.0);
        }
        peer.Wait();
    }
    H().RegCloseKey(key);
    if (from_call.empty()) return;
    state.counters["median_us"] = Percentile(from_call, 0.5);
    state.counters["p99_us"] = Percentile(from_call, 0.99);
    state.counters["commit_to_signal_median_us"] = Percentile(from_commit, 0.5);
    state.counters["commit_to_signal_p99_us"] = Percentile(from_commit, 0.99);
    state.counters["round_trips"] = static_cast<double>(from_call.size());
}
BENCHMARK(BM_CrossProcessNotify)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_store = std::make_unique<zc::test::ScopedStore>();
    g_dir = g_store->dir();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_store.reset();
    return 0;
}
