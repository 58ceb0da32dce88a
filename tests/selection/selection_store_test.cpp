// SPDX-License-Identifier: MIT
// The selection key's values, their defaults and the readers, exercised
// below the exports (no library start, whose audit would create the
// defaults first).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "selection/selection_store.h"
#include "support/fault_host.h"
#include "support/library.h"

namespace zc::test {
namespace {

// Exercises how the selection values are read and how their defaults come into being. A reader
// opens the key, answers its own value, and creates the missing defaults only when that value is
// absent; a value of the wrong form is answered with the default but not replaced. Most tests call
// the store's functions directly on an empty registry, and the last ones go through the exports
// with the library started or stopped. This list gives the creation order of the defaults, which
// matters because a failed write leaves the ones before it in place.
const std::vector<std::string> kDefaultOrder = {"FilterClass", "RoomID",       "SpeakerModel", "EffectID",
                                                "SampleRate",  "FilterHandle", "FilterKey"};

class SelectionStoreTest : public StoreTest {
protected:
    // A missing value comes back as an empty optional, which compares unequal to any stored value,
    // so the comparisons below also prove presence.
    std::optional<RawValue> Get(const std::string& name) { return GetValue(RootCurrentUser(), kSelectionPath, name); }
    void Put(const std::string& name, const RawValue& value) { PutValue(RootCurrentUser(), kSelectionPath, name, value); }
    // Fills the key with the code under test itself, so tests that use it depend on the default
    // creation checked in the first test.
    void PutAllDefaults() { ASSERT_EQ(EnsureSelectionDefaults(), StatusOk); }
};

TEST_F(SelectionStoreTest, FirstReadCreatesTheKeyAndEveryDefaultInOrder) {
    ASSERT_FALSE(KeyExists(RootCurrentUser(), kSelectionPath));
    // A number that is no default, so the check below shows that the reader wrote its answer.
    int32_t filter_class = 99;
    EXPECT_EQ(ReadFilterClass(&filter_class), StatusOk);
    EXPECT_EQ(filter_class, 1);
    EXPECT_EQ(ValueNames(RootCurrentUser(), kSelectionPath), kDefaultOrder);
    EXPECT_EQ(Get("FilterClass"), Dword(1));
    EXPECT_EQ(Get("RoomID"), Dword(1));
    EXPECT_EQ(Get("SpeakerModel"), Field64(""));
    EXPECT_EQ(Get("EffectID"), Dword(0));
    EXPECT_EQ(Get("SampleRate"), Dword(48000));
    // Creating defaults resolves nothing, so the handle stays -1 here, whereas a library start
    // goes on to record the built-in filter 1.
    EXPECT_EQ(Get("FilterHandle"), Dword(-1));
    EXPECT_EQ(Get("FilterKey"), Field64(""));
}

TEST_F(SelectionStoreTest, NothingIsWrittenWhenEveryValueIsPresent) {
    PutAllDefaults();
    // Installed after the defaults are written, so the count covers only the calls below.
    ScopedFaultHost fault;
    int32_t number;
    char text[64];
    EXPECT_EQ(EnsureSelectionDefaults(), StatusOk);
    EXPECT_EQ(ReadFilterClass(&number), StatusOk);
    EXPECT_EQ(ReadSampleRate(&number), StatusOk);
    EXPECT_EQ(ReadRoomID(&number), StatusOk);
    EXPECT_EQ(ReadEffectID(&number), StatusOk);
    EXPECT_EQ(ReadSpeakerModel(text), StatusOk);
    EXPECT_EQ(fault->Calls(HostOp::RegSetValueEx), 0);
}

TEST_F(SelectionStoreTest, AReaderWhoseValueIsFineCreatesNothing) {
    // Creating this value first keeps the final order equal to the default order, since the gaps
    // are filled behind it.
    Put("FilterClass", Dword(2));
    int32_t number = 0;
    EXPECT_EQ(ReadFilterClass(&number), StatusOk);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(ValueNames(RootCurrentUser(), kSelectionPath), std::vector<std::string>{"FilterClass"});

    // Only the reader whose own value is absent fills the gaps.
    EXPECT_EQ(ReadEffectID(&number), StatusOk);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(ValueNames(RootCurrentUser(), kSelectionPath), kDefaultOrder);
    // Filling the gaps leaves a value that is already there alone; 2 is not reset to the default
    // 1.
    EXPECT_EQ(Get("FilterClass"), Dword(2));
}

// A stored value of the wrong form is answered with its default and left as
// it is, however often it is read.
struct UnusableValue {
    const char* name;
    int32_t (*reader)(int32_t*);
    RawValue stored;
    int32_t answer;
};

class UnusableValueTest : public SelectionStoreTest, public ::testing::WithParamInterface<UnusableValue> {};

TEST_P(UnusableValueTest, IsAnsweredWithItsDefaultAndKept) {
    const UnusableValue& c = GetParam();
    PutAllDefaults();
    Put(c.name, c.stored);
    // The second round shows that the first read did not repair the stored value.
    for (int round = 0; round < 2; ++round) {
        int32_t number = 12345;
        EXPECT_EQ(c.reader(&number), StatusOk);
        EXPECT_EQ(number, c.answer);
        EXPECT_EQ(Get(c.name), c.stored);
    }
}

// A number must have both the DWORD type and exactly 4 bytes. The cases break one condition at a
// time: a string, a DWORD of 8 bytes, one of 2 bytes, and 4 bytes of binary type.
INSTANTIATE_TEST_SUITE_P(
    Readers, UnusableValueTest,
    ::testing::Values(UnusableValue{"FilterClass", ReadFilterClass, Sz("2"), 1},
                      UnusableValue{"SampleRate", ReadSampleRate, RawValue{kRegDword, {1, 2, 3, 4, 5, 6, 7, 8}}, 48000},
                      UnusableValue{"RoomID", ReadRoomID, RawValue{kRegDword, {7, 0}}, 1},
                      UnusableValue{"EffectID", ReadEffectID, RawValue{kRegBinary, {7, 0, 0, 0}}, 0}));

TEST_F(SelectionStoreTest, NumbersAreAnsweredUnchecked) {
    PutAllDefaults();
    // The reader passes on any 4-byte number, even a rate of -1, so code that uses the answer has
    // to cope with the full range.
    const int32_t cases[] = {7, -1, INT_MIN, INT_MAX};
    for (int32_t stored : cases) {
        Put("SampleRate", Dword(stored));
        int32_t rate = 0;
        EXPECT_EQ(ReadSampleRate(&rate), StatusOk);
        EXPECT_EQ(rate, stored);
    }
}

TEST_F(SelectionStoreTest, SpeakerModelIsReadAsAStringField) {
    PutAllDefaults();
    struct Case {
        RawValue stored;
        std::string answer;
    };
    const std::string sixty_four(64, 'x');
    // The answer has to fit 64 bytes with its terminating zero. 64 characters without a zero are
    // therefore cut to 63, and 3 bytes without one gain it. Data of 100 bytes does not fit the
    // field and gives the default empty text, still with an OK status.
    const Case cases[] = {
        {Field64("Studio Monitor"), "Studio Monitor"},
        {Sz("short"), "short"},
        {RawValue{kRegSz, std::vector<uint8_t>(sixty_four.begin(), sixty_four.end())}, std::string(63, 'x')},
        {RawValue{kRegSz, {'a', 'b', 'c'}}, "abc"},                    // no terminator, shorter than 64
        {RawValue{kRegSz, std::vector<uint8_t>(100, 'y')}, ""},          // too long to read
        {RawValue{kRegDword, {'a', 0, 0, 0}}, ""},                      // wrong type
    };
    for (const Case& c : cases) {
        Put("SpeakerModel", c.stored);
        char text[64];
        // Filled with a visible byte so that a missing terminator would show up in the comparison.
        std::memset(text, '#', sizeof(text));
        EXPECT_EQ(ReadSpeakerModel(text), StatusOk);
        EXPECT_EQ(std::string(text), c.answer);
        EXPECT_EQ(Get("SpeakerModel"), c.stored);
    }
}

TEST_F(SelectionStoreTest, KeyThatCannotBeOpenedGivesRegistryErrorAndLeavesTheOutput) {
    ScopedFaultHost fault;
    // The readers open the key with the creating call, so failing it for every name stops them
    // before any value is read.
    fault->FailWhen(HostOp::RegCreateKeyEx, [](const char*) { return true; });
    int32_t number = 77;
    char text[64] = "unchanged";
    EXPECT_EQ(ReadFilterClass(&number), StatusRegistryError);
    EXPECT_EQ(ReadSampleRate(&number), StatusRegistryError);
    EXPECT_EQ(ReadRoomID(&number), StatusRegistryError);
    EXPECT_EQ(ReadEffectID(&number), StatusRegistryError);
    EXPECT_EQ(ReadSpeakerModel(text), StatusRegistryError);
    EXPECT_EQ(EnsureSelectionDefaults(), StatusRegistryError);
    // The four number readers share this variable, so one check covers them all.
    EXPECT_EQ(number, 77);
    EXPECT_EQ(fault->OpenKeys(), 0);
}

TEST_F(SelectionStoreTest, AFailedDefaultKeepsTheEarlierOnesAndStops) {
    ScopedFaultHost fault;
    // The third write in default order, so FilterClass and RoomID are already stored when it
    // fails.
    fault->FailNth(HostOp::RegSetValueEx, 3);  // SpeakerModel
    int32_t number = 77;
    // RoomID itself was created before the failure, yet its reader reports the error and leaves
    // the output alone instead of answering 1.
    EXPECT_EQ(ReadRoomID(&number), StatusRegistryError);
    EXPECT_EQ(number, 77);
    EXPECT_EQ(ValueNames(RootCurrentUser(), kSelectionPath), (std::vector<std::string>{"FilterClass", "RoomID"}));
    EXPECT_EQ(fault->OpenKeys(), 0);
}

class SelectionExportsTest : public LibraryTest {};

TEST_F(SelectionExportsTest, AnswerTheStoredValues) {
    // Only these two values are replaced; the other answers below are the defaults created by the
    // library start.
    PutSelection("SpeakerModel", Field64("Reference"));
    PutSelection("EffectID", Dword(-3));
    char text[64];
    int32_t number = 0;
    EXPECT_EQ(FilterGetSpkModel(text), StatusOk);
    EXPECT_STREQ(text, "Reference");
    EXPECT_EQ(FilterGetEffectID(&number), StatusOk);
    EXPECT_EQ(number, -3);
    EXPECT_EQ(FilterGetClass(&number), StatusOk);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(FilterGetSampleRate(&number), StatusOk);
    EXPECT_EQ(number, 48000);
    EXPECT_EQ(FilterGetRoomID(&number), StatusOk);
    EXPECT_EQ(number, 1);
}

TEST_F(SelectionExportsTest, SelectionKeyThatCannotBeOpenedGivesRegistryError) {
    ScopedFaultHost fault;
    fault->FailWhen(HostOp::RegCreateKeyEx, [](const char*) { return true; });
    int32_t number = 5;
    char text[64];
    EXPECT_EQ(FilterGetClass(&number), StatusRegistryError);
    EXPECT_EQ(FilterGetSampleRate(&number), StatusRegistryError);
    EXPECT_EQ(FilterGetSpkModel(text), StatusRegistryError);
    EXPECT_EQ(FilterGetRoomID(&number), StatusRegistryError);
    EXPECT_EQ(FilterGetEffectID(&number), StatusRegistryError);
    // A failed getter leaves the caller's variable as it was, so the status has to be checked
    // before the number is used.
    EXPECT_EQ(number, 5);
}

class StoppedSelectionTest : public StoppedLibraryTest {};

TEST_F(StoppedSelectionTest, ExportsRefuseAndTouchNothing) {
    ScopedFaultHost fault;
    int32_t number = 5;
    char text[64] = "kept";
    EXPECT_EQ(FilterGetClass(&number), StatusNotInitialised);
    EXPECT_EQ(FilterGetSampleRate(&number), StatusNotInitialised);
    EXPECT_EQ(FilterGetSpkModel(text), StatusNotInitialised);
    EXPECT_EQ(FilterGetRoomID(&number), StatusNotInitialised);
    EXPECT_EQ(FilterGetEffectID(&number), StatusNotInitialised);
    EXPECT_EQ(number, 5);
    EXPECT_STREQ(text, "kept");
    // The refusal comes before any key is opened and before any wait, so a stopped library neither
    // creates the selection nor blocks the caller.
    EXPECT_EQ(fault->Calls(HostOp::RegCreateKeyEx), 0);
    EXPECT_EQ(fault->Calls(HostOp::WaitForSingleObject), 0);
}

}  // namespace
}  // namespace zc::test
