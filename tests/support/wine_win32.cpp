// SPDX-License-Identifier: MIT
// Wine detection, and the cases skipped under Wine: where Wine departs from
// Windows, and, until settled, where the Windows registry answers otherwise
// than the POSIX store whose answer a case checks.
#include <cstring>
#include <string>

#include "platform/win32/windows_api.h"
#include "support/wine.h"

namespace zc::test {

namespace {

// ---- Where Wine departs from Windows ---------------------------------------

// Wine keeps a key's values sorted by name and enumerates them so; Windows
// enumerates them in the order they were created.
constexpr const char* kValueOrder =
    "Wine enumerates a key's values sorted by name, Windows in the order they were created, "
    "which this case checks";

// Wine converts the subkey path of the single-byte registry calls into a
// fixed 260-character buffer and fails longer paths with ERROR_MORE_DATA.
constexpr const char* kLongSubkeyPath =
    "Wine's single-byte registry calls refuse a subkey path of 260 characters or more "
    "(error 234), and this case names a key through a longer one";

constexpr const char* kKeyOrderFold =
    "Wine orders subkeys by their lower-case names, Windows by their upper-case names "
    "('_x' comes before 'A' under Wine, after 'Zz' on Windows)";

constexpr const char* kNotifyFilterUnchecked =
    "Wine accepts notification filter bits Windows does not know; Windows refuses them with 87";

// ---- Where the Windows registry and the POSIX store differ (reported) --------
// These cases check the POSIX store's answer; they stay skipped here until
// the two are settled one way or the other.

constexpr const char* kSzTerminator =
    "RegSetValueExA counts a zero byte that directly follows an unterminated REG_SZ (Wine does "
    "this on purpose, after NT); the POSIX store keeps exactly the bytes given (reported)";

constexpr const char* kEmptyComponents =
    "the Windows registry reads repeated and trailing backslashes of a path as one separator, "
    "where the POSIX store refuses an empty path component (reported)";

constexpr const char* kOtherRoots = "HKEY_CLASSES_ROOT is a valid root key on Windows (reported)";

constexpr const char* kEnumNeededSize =
    "RegEnumKeyExA leaves the length as given when it answers 234; the library reads no size "
    "there (reported)";

constexpr const char* kIdenticalWrite =
    "the Windows registry neither records nor notifies a write of the bytes a value already "
    "holds; the POSIX store notifies it (reported)";

constexpr const char* kDeletedKeyNotification =
    "Wine does not signal a notification armed on a key that is then deleted (reported)";

constexpr const char* kShortNames =
    "FindFirstFileA matches \"*.zcf\" against 8.3 short names too, so d.zcfx (D~1.ZCF) is "
    "found, on Windows volumes with short names as under Wine (reported)";

constexpr const char* kAnsiPathLimit =
    "GetFullPathNameA refuses a name longer than MAX_PATH with 0 rather than the size needed; "
    "the library reads both as 'does not fit' (reported)";

struct Departure {
    const char* test;  // suite.name, as gtest reports it
    const char* reason;
};

constexpr Departure kDepartures[] = {
    // Selection, catalogue and package suites.
    {"SelectionStoreTest.FirstReadCreatesTheKeyAndEveryDefaultInOrder", kValueOrder},
    {"SelectionStoreTest.AReaderWhoseValueIsFineCreatesNothing", kValueOrder},
    {"StartUpTest.InstallsTheWorkingDirectoryFirstThenFilters", kValueOrder},
    {"StartUpTest.AuditRemovesEntriesWhosePackageNoLongerServes", kValueOrder},
    {"Table/DescriptionLines.WriteWhatTheyDeclare/hostile_names_stay_names", kValueOrder},
    {"InstallDescriptionTest.OverwriteReplacesTheWholeEntryWithItsSubkeys", kValueOrder},
    {"Table/Packages.InstallAsDescribed/one_description", kValueOrder},
    {"Table/DescriptionLines.WriteWhatTheyDeclare/a_full_entry", kValueOrder},
    {"Table/DescriptionLines.WriteWhatTheyDeclare/FilePath_gets_ZCFPath_first", kValueOrder},
    {"Table/DescriptionLines.WriteWhatTheyDeclare/section_name_of_259_characters", kLongSubkeyPath},
    {"Table/Packages.InstallAsDescribed/last_fails_to_create", kEmptyComponents},
    {"Table/DescriptionLines.WriteWhatTheyDeclare/entry_that_cannot_be_created", kEmptyComponents},
    // Host conformance suite.
    {"RegistryValues.EnumerationFollowsCreationOrder", kValueOrder},
    {"RegistryKeys.KeyNamesUpTo255Characters", kLongSubkeyPath},
    {"SubkeyEnumeration.SortedWithoutRegardToCase", kKeyOrderFold},
    {"Notification.UnknownFilterBitsAreRefused", kNotifyFilterUnchecked},
    {"Values/ValueBytes.HoldExactlyTheBytesWritten/SzWithoutTerminator", kSzTerminator},
    {"RegistryValues.ValueNamesMayHoldBackslashesAndAnyByte", kSzTerminator},
    {"RegistryKeys.NamesAreArbitraryBytes", kSzTerminator},
    {"RegistryKeys.EmptyPathComponentsAreRefusedWithoutSideEffects", kEmptyComponents},
    {"RegistryKeys.UnknownAndClosedHandlesAreInvalid", kOtherRoots},
    {"SubkeyEnumeration.NameThatDoesNotFitIsMoreDataAndTheWalkGoesOn", kEnumNeededSize},
    {"Notification.WritingTheSameBytesAgainIsAChange", kIdenticalWrite},
    {"Notification.DeletedWatchedKeySignals", kDeletedKeyNotification},
    {"FileSystem.FindMatchesTheSuffixWithoutCaseSortedFilesAndDirectories", kShortNames},
    {"FileSystem.FullPathReportsTheSizeNeededOrFailure", kAnsiPathLimit},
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
