// SPDX-License-Identifier: MIT
// zurocontrol.dll as a Windows consumer sees it: loaded by name, its export
// directory holds exactly the interface's names, undecorated, and each one
// resolves and works through the header's function types.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/windows_api.h"
#include "support/exports.h"
#include "support/store.h"
#include "zurocontrol.h"

namespace zc::test {
namespace {

const std::vector<std::string>& kInterface = kExportedFunctions;

// The DLL lies beside the test executables; the loader's search finds it
// in the application directory, as it finds it beside an engine.
class Dll {
public:
    Dll() : module_(LoadLibraryA("zurocontrol.dll")) {}
    ~Dll() {
        if (module_) FreeLibrary(module_);
    }
    Dll(const Dll&) = delete;
    Dll& operator=(const Dll&) = delete;
    HMODULE get() const { return module_; }

    template <typename Function>
    Function Get(const char* name) const {
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

private:
    HMODULE module_;
};

struct ExportDirectory {
    std::vector<std::string> names;
    DWORD functions = 0;
};

// Reads the export directory of a loaded image (RVAs are relative to the
// module's base address).
ExportDirectory ReadExports(HMODULE module) {
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ExportDirectory result;
    if (entry.VirtualAddress == 0) return result;
    const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    result.functions = directory->NumberOfFunctions;
    const auto* names = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i)
        result.names.emplace_back(reinterpret_cast<const char*>(base + names[i]));
    return result;
}

TEST(ExportTable, HoldsExactlyTheInterfaceUndecorated) {
    Dll dll;
    ASSERT_NE(dll.get(), nullptr) << "LoadLibrary(zurocontrol.dll) failed: " << GetLastError();
    const ExportDirectory exports = ReadExports(dll.get());
    std::vector<std::string> expected = kInterface;
    std::sort(expected.begin(), expected.end());
    // The directory's name table is sorted (the loader binary-searches it).
    EXPECT_EQ(exports.names, expected);
    EXPECT_EQ(exports.functions, expected.size()) << "no export by ordinal only";
    for (const std::string& name : kInterface) {
        EXPECT_NE(GetProcAddress(dll.get(), name.c_str()), nullptr) << name;
        // cdecl and stdcall decorations would be _name and _name@n.
        const std::string underscored = "_" + name;
        EXPECT_EQ(GetProcAddress(dll.get(), underscored.c_str()), nullptr) << underscored;
    }
}

// The exports called through the header's own types: the DLL's library lock
// comes from its DllMain (the test executable's own copy of the library, with
// its static lock, is a separate instance and stays stopped).
class DllLifecycle : public StoreTest {
protected:
    void SetUp() override {
        char previous[MAX_PATH];
        ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, previous), 0u);
        previous_ = previous;
        // Start-up scans the current directory for packages: an empty one.
        ASSERT_TRUE(SetCurrentDirectoryA(store_.dir().c_str()));
    }
    void TearDown() override { SetCurrentDirectoryA(previous_.c_str()); }

    Dll dll_;
    std::string previous_;
};

TEST_F(DllLifecycle, StartsAndStopsThroughTheExports) {
    ASSERT_NE(dll_.get(), nullptr);
    auto version = dll_.Get<decltype(&::GetZuroControlVersion)>("GetZuroControlVersion");
    auto initialise = dll_.Get<decltype(&::ZCInitialise)>("ZCInitialise");
    auto uninitialise = dll_.Get<decltype(&::ZCUninitialise)>("ZCUninitialise");
    auto get_class = dll_.Get<decltype(&::FilterGetClass)>("FilterGetClass");
    ASSERT_TRUE(version && initialise && uninitialise && get_class);

    int32_t major = -1, minor = -1;
    EXPECT_EQ(version(&major, &minor), StatusOk);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);

    int32_t filter_class = -1;
    EXPECT_EQ(get_class(&filter_class), StatusNotInitialised);
    EXPECT_EQ(uninitialise(), StatusNotInitialised);
    ASSERT_EQ(initialise(), StatusOk);
    EXPECT_EQ(initialise(), StatusAlreadyInitialised);
    EXPECT_EQ(get_class(&filter_class), StatusOk);
    EXPECT_EQ(filter_class, 1) << "the default class: built-in";
    EXPECT_EQ(uninitialise(), StatusOk);
    EXPECT_EQ(get_class(&filter_class), StatusNotInitialised);
    // A second start creates everything anew.
    ASSERT_EQ(initialise(), StatusOk);
    EXPECT_EQ(uninitialise(), StatusOk);
}

}  // namespace
}  // namespace zc::test
