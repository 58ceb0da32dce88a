// Wine detection and the cases that observe a Wine departure from Windows.
#include <cstring>
#include <string>

#include "platform/win32/windows_api.h"
#include "support/wine.h"

namespace zc::test {

namespace {

// Wine's registry keeps a key's values sorted by name and enumerates them
// so; Windows enumerates them in the order they were created.
constexpr const char* kValueOrder =
    "Wine enumerates a key's values sorted by name, Windows in the order they were created, "
    "which this case checks";

// Wine converts the subkey path of the single-byte registry calls into a
// fixed 260-character buffer and fails longer paths with ERROR_MORE_DATA;
// Windows takes them.
constexpr const char* kLongSubkeyPath =
    "Wine's single-byte registry calls refuse a subkey path of 260 characters or more "
    "(error 234), and this case reads a key through a longer one";

struct Departure {
    const char* test;  // suite.name, as gtest reports it
    const char* reason;
};

constexpr Departure kDepartures[] = {
    {"SelectionStoreTest.FirstReadCreatesTheKeyAndEveryDefaultInOrder", kValueOrder},
    {"SelectionStoreTest.AReaderWhoseValueIsFineCreatesNothing", kValueOrder},
    {"StartUpTest.InstallsTheWorkingDirectoryFirstThenFilters", kValueOrder},
    {"StartUpTest.AuditRemovesEntriesWhosePackageNoLongerServes", kValueOrder},
    {"InstallDescriptionTest.HostileNamesStayNamesBelowTheCatalogue", kValueOrder},
    {"Table/Packages.InstallAsDescribed/one_description", kValueOrder},
    {"Table/DescriptionLines.WriteWhatTheyDeclare/a_full_entry", kValueOrder},
    {"Table/DescriptionLines.WriteWhatTheyDeclare/FilePath_gets_ZCFPath_first", kValueOrder},
    {"Table/DescriptionLines.WriteWhatTheyDeclare/section_name_of_259_characters", kLongSubkeyPath},
};

}  // namespace

bool OnWine() {
    static const bool on_wine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return on_wine;
}

void SkipKnownWineDeparture() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info || !OnWine()) return;
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (const Departure& departure : kDepartures) {
        if (name == departure.test) GTEST_SKIP() << "Wine: " << departure.reason;
    }
}

}  // namespace zc::test
