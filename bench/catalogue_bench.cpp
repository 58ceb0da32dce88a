// SPDX-License-Identifier: MIT
// Catalogue maintenance at the sizes a machine full of filters reaches.
// Targets: one package of 1,000 entries installed in under 200 ms; a start-up
// scan of 100 packages of 10 entries in under 2 s; UninstallFilters over
// 10,000 entries in under 5 s.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "catalogue/catalogue_store.h"
#include "catalogue/description.h"
#include "core/registry.h"
#include "support/package_builder.h"
#include "support/registry_util.h"
#include "support/store.h"
#include "zurocontrol.h"

namespace {

using zc::test::PackageBuilder;

// A description of count entries named {prefix-i}, each as a real one looks:
// the four matched values, two stored ones and the data member.
std::string Description(const std::string& prefix, int count) {
    std::string text = "# generated\r\n";
    for (int i = 0; i < count; ++i) {
        text += "{" + prefix + "-" + std::to_string(i) + "}\r\n";
        text += "FilterClass = 2\r\nSampleRate = 48000\r\nSpeakerModel = \"HD 600\"\r\n";
        text += "EffectID = " + std::to_string(i % 8) + "\r\nRoomID = " + std::to_string(i % 5) + "\r\n";
        text += "Manufacturer = \"Zuro\"\r\nFilePath = \"data/room.bin\"\r\n";
    }
    return text;
}

void WritePackage(const std::string& path, const std::string& prefix, int entries) {
    PackageBuilder().AddVersion().Add(prefix + ".zuf", Description(prefix, entries)).Add("data/room.bin",
                                                                                          std::string(4096, 'r'))
        .Write(path);
}

// A private store and working directory, with the library started in it.
class StartedLibrary {
public:
    StartedLibrary() : work_(store_.dir() + "/work") {
        std::filesystem::create_directories(work_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(work_);
    }
    ~StartedLibrary() {
        ZCUninitialise();
        std::filesystem::current_path(previous_);
    }
    const std::string& work() const { return work_; }

private:
    zc::test::ScopedStore store_;
    std::string work_;
    std::filesystem::path previous_;
};

void BM_InstallPackageOf1000Entries(benchmark::State& state) {
    StartedLibrary library;
    WritePackage("big.zcf", "big", 1000);
    if (ZCInitialise() != StatusOk) state.SkipWithError("start failed");
    const bool overwrite = state.range(0) != 0;
    for (auto _ : state) {
        if (!overwrite) {
            state.PauseTiming();
            UninstallFilters();
            state.ResumeTiming();
        }
        if (InstallFilters("big.zcf", nullptr, 1) != StatusOk) state.SkipWithError("install failed");
    }
    state.counters["entries"] = 1000;
}
// 0: into an empty catalogue; 1: over the same entries, each removed first.
BENCHMARK(BM_InstallPackageOf1000Entries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same registry work as the 1,000-entry install, done straight through
// the host: the floor the store sets under the installer.
void BM_StoreFloorOf1000Entries(benchmark::State& state) {
    zc::test::ScopedStore store;
    zc::RegKey catalogue;
    zc::OpenCatalogueKey(catalogue, 1);
    const uint8_t dword[4] = {2, 0, 0, 0};
    const uint8_t text[] = "data/room.bin";
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i) zc::DeleteKeyTree(catalogue.get(), ("{f-" + std::to_string(i) + "}").c_str());
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) {
            const std::string name = "{f-" + std::to_string(i) + "}";
            zc::RegKey entry;
            zc::host().RegOpenKey(catalogue.get(), name.c_str(), entry.out());
            entry.Close();
            zc::host().RegCreateKeyEx(catalogue.get(), name.c_str(), 0, zc::kKeyWrite, entry.out());
            for (const char* value : {"FilterClass", "SampleRate", "EffectID", "RoomID"})
                zc::host().RegSetValueEx(entry.get(), value, zc::kRegDword, dword, sizeof(dword));
            for (const char* value : {"SpeakerModel", "Manufacturer", "ZCFPath", "FilePath"})
                zc::host().RegSetValueEx(entry.get(), value, zc::kRegSz, text, sizeof(text));
        }
    }
    state.counters["writes"] = 9000;
}
BENCHMARK(BM_StoreFloorOf1000Entries)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StartUpScanOf100Packages(benchmark::State& state) {
    StartedLibrary library;
    std::filesystem::create_directories("Filters");
    for (int i = 0; i < 100; ++i) {
        const std::string name = "p" + std::to_string(i);
        WritePackage((i % 2 ? "Filters/" : "") + name + ".zcf", name, 10);
    }
    for (auto _ : state) {
        // Every start installs all 100 packages anew and audits 1,000 entries.
        if (ZCInitialise() != StatusOk) state.SkipWithError("start failed");
        state.PauseTiming();
        ZCUninitialise();
        state.ResumeTiming();
    }
    if (zc::test::SubkeyNames(zc::RootLocalMachine(), zc::kCatalogueKeyPath).size() != 1000)
        state.SkipWithError("the scan did not install 1,000 entries");
}
BENCHMARK(BM_StartUpScanOf100Packages)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UninstallFiltersOver10000Entries(benchmark::State& state) {
    StartedLibrary library;
    if (ZCInitialise() != StatusOk) state.SkipWithError("start failed");
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Written straight through the installer: the package route would
            // time the zip reader as well, which is not what is measured here.
            zc::RegKey catalogue;
            zc::OpenCatalogueKey(catalogue, 1);
            std::string text = Description("e", 10000);
            zc::InstallDescription("C:\\Zuro\\bench.zcf", text.data(), catalogue.get(), 1);
        }
        state.ResumeTiming();
        if (UninstallFilters() != StatusOk) state.SkipWithError("uninstall failed");
    }
    if (!zc::test::SubkeyNames(zc::RootLocalMachine(), zc::kCatalogueKeyPath).empty())
        state.SkipWithError("entries left");
}
BENCHMARK(BM_UninstallFiltersOver10000Entries)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
