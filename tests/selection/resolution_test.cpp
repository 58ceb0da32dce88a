// SPDX-License-Identifier: MIT
// Resolution of the selection to a built-in or installed filter, through
// the FilterSet exports and FilterIsValid.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "catalogue/catalogue_store.h"
#include "selection/resolution.h"
#include "support/fault_host.h"
#include "support/library.h"

namespace zc::test {
namespace {

// The cases sit on both sides of the halfway points between neighbouring rates. The middle of
// 48000 and 44100 is 46050, which gives index 0, while 46049 gives 1. The middle of 11025 and 8000
// is 9512.5, so 9513 gives 5 and 9512 gives 6. Rates beyond either end take that end's index, down
// to INT_MIN.
TEST(RateIndex, NearestTableRateWithHalfwayGoingUp) {
    struct Case {
        int32_t rate, index;
    };
    const Case cases[] = {
        {INT_MAX, 0}, {96000, 0}, {48001, 0}, {48000, 0}, {46050, 0}, {46049, 1}, {44100, 1},
        {38050, 1},   {38049, 2}, {32000, 2}, {27025, 2}, {27024, 3}, {22050, 3}, {16000, 4},
        {11025, 5},   {9513, 5},  {9512, 6},  {8000, 6},  {7999, 6},  {1, 6},     {0, 6},
        {-5, 6},      {INT_MIN, 6},
    };
    for (const Case& c : cases) EXPECT_EQ(RateIndex(c.rate), c.index) << c.rate;
}

// Room 2 at 44100 Hz has rate index 1, so its handle is 2 + 3 * 1 = 5. Room 0 is the exception and
// gives 0 at both rates tried. The sum wraps round: INT_MAX + 3 becomes INT_MIN + 2. Room -1 gets
// no special treatment, giving -1 at 48000 Hz but 2 at 44100 Hz.
TEST(BuiltInHandle, RoomPlusThreeTimesRateIndex) {
    struct Case {
        int32_t room, rate, handle;
    };
    const Case cases[] = {
        {2, 44100, 5},   {1, 48000, 1},   {1, 8000, 19},   {0, 44100, 0},      {0, 8000, 0},
        {-1, 48000, -1}, {-1, 44100, 2},  {INT_MAX, 44100, INT_MIN + 2}, {INT_MIN, 8000, INT_MIN + 18},
    };
    for (const Case& c : cases) EXPECT_EQ(BuiltInHandle(c.room, c.rate), c.handle) << c.room << " " << c.rate;
}

// The room has a default because the match does not compare it; class, rate, model and effect must
// all agree with the selection.
void PutEntry(const std::string& name, int32_t filter_class, int32_t rate, const std::string& model,
              int32_t effect, int32_t room = 1) {
    const std::string path = kCataloguePath + "\\" + name;
    PutValue(RootLocalMachine(), path, "FilterClass", Dword(filter_class));
    PutValue(RootLocalMachine(), path, "SampleRate", Dword(rate));
    PutValue(RootLocalMachine(), path, "SpeakerModel", Sz(model));
    PutValue(RootLocalMachine(), path, "EffectID", Dword(effect));
    PutValue(RootLocalMachine(), path, "RoomID", Dword(room));
}

// After a start the audit has resolved the default selection: class 1,
// room 1, 48000 Hz, so the built-in filter 1.
class ResolutionTest : public LibraryTest {
protected:
    // The tests below tell a change from no change against this starting pair. A failed ASSERT
    // here keeps the test body from running.
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(Selection("FilterHandle"), Dword(1));
        ASSERT_EQ(Selection("FilterKey"), Field64(""));
    }

    // Runs call and returns the names of the values it wrote, in order.
    template <typename Call>
    std::vector<std::string> Written(Call call, int32_t expected_status) {
        // The fault host is in place for this one call, so writes made by the test's own
        // preparation are not in the list. With no rule armed it only records.
        ScopedFaultHost fault;
        EXPECT_EQ(call(), expected_status);
        return fault->Names(HostOp::RegSetValueEx);
    }

    // The two values are read as a pair: a built-in filter has its handle and an empty key, an
    // installed one has -1 and its entry's name, and -1 with an empty key designates nothing.
    void ExpectRecord(int32_t handle, const std::string& key) {
        EXPECT_EQ(Selection("FilterHandle"), Dword(handle));
        EXPECT_EQ(Selection("FilterKey"), Field64(key));
    }

    // A failed ASSERT leaves this helper but not the test that called it.
    void RemoveCatalogueKey() {
        RegKey parent;
        ASSERT_EQ(host().RegOpenKeyEx(RootLocalMachine(), "Software\\Zuro\\ZuroControl\\1.0", 0, kKeyAllAccess,
                                      parent.out()),
                  kErrorSuccess);
        ASSERT_TRUE(DeleteKeyTree(parent.get(), "Filters"));
    }
};

using Names = std::vector<std::string>;
// The order matters, since vectors compare element by element: the attribute is stored before the
// resolution runs, and the handle goes in before the key.
const Names kAttributeAndRecord(const char* attribute) { return {attribute, "FilterHandle", "FilterKey"}; }

TEST_F(ResolutionTest, BuiltInFilterChangesAndStaysUnchanged) {
    EXPECT_EQ(Written([] { return FilterSetRoomID(2); }, StatusOk), kAttributeAndRecord("RoomID"));
    ExpectRecord(2, "");
    // Room 2 is still stored, so the new handle is 2 + 3 * 1 = 5.
    EXPECT_EQ(Written([] { return FilterSetSampleRate(44100); }, StatusOk), kAttributeAndRecord("SampleRate"));
    ExpectRecord(5, "");

    // The same value again, or a value that changes nothing the built-in
    // filter depends on: only the attribute is written.
    EXPECT_EQ(Written([] { return FilterSetSampleRate(44100); }, StatusSelectionUnchanged), Names{"SampleRate"});
    // 46049 lies just below the halfway point 46050 and still has index 1, so the handle stays 5
    // although the stored rate is new.
    EXPECT_EQ(Written([] { return FilterSetSampleRate(46049); }, StatusSelectionUnchanged), Names{"SampleRate"});
    EXPECT_EQ(Written([] { return FilterSetEffectID(9); }, StatusSelectionUnchanged), Names{"EffectID"});
    EXPECT_EQ(Written([] { return FilterSetSpkModel("Other"); }, StatusSelectionUnchanged), Names{"SpeakerModel"});
    ExpectRecord(5, "");

    // Room 0 gives handle 0 at any rate index, which is why the change to 8000 Hz after it counts
    // as unchanged.
    EXPECT_EQ(FilterSetRoomID(0), StatusOk);
    ExpectRecord(0, "");
    EXPECT_EQ(FilterSetSampleRate(8000), StatusSelectionUnchanged);
}

// Room -1 at 48000 Hz works out to -1 + 3 * 0 = -1, the number already recorded. That equality is
// enough for "unchanged", so the key beside it is neither cleared nor rewritten.
TEST_F(ResolutionTest, RoomMinusOneRecordsNothingAndKeepsTheKeyWhenAlreadyMinusOne) {
    PutSelection("FilterHandle", Dword(-1));
    PutSelection("FilterKey", Field64("{kept}"));
    EXPECT_EQ(Written([] { return FilterSetRoomID(-1); }, StatusSelectionUnchanged), Names{"RoomID"});
    ExpectRecord(-1, "{kept}");
}

// 63 characters and the closing zero fill a field of 64 bytes, so text needs that size. The status
// is "unchanged" because a built-in filter does not depend on the model.
TEST_F(ResolutionTest, SpeakerModelIsCutTo63Characters) {
    const std::string seventy(70, 'm');
    EXPECT_EQ(FilterSetSpkModel(seventy.c_str()), StatusSelectionUnchanged);
    EXPECT_EQ(Selection("SpeakerModel"), Field64(seventy.substr(0, 63)));
    char text[64];
    EXPECT_EQ(FilterGetSpkModel(text), StatusOk);
    EXPECT_EQ(std::string(text), seventy.substr(0, 63));
}

TEST_F(ResolutionTest, OtherClassesAreStoredButDesignateNothing) {
    EXPECT_EQ(Written([] { return FilterSetClass(3); }, StatusRegistryError), Names{"FilterClass"});
    EXPECT_EQ(Selection("FilterClass"), Dword(3));
    ExpectRecord(1, "");
    EXPECT_EQ(Written([] { return FilterSetRoomID(4); }, StatusRegistryError), Names{"RoomID"});
    EXPECT_EQ(FilterSetClass(-7), StatusRegistryError);
    // Room 4 was stored while class 3 was selected, although that call reported an error. Back in
    // class 1 the resolution picks it up: 4 + 3 * 0 = 4.
    EXPECT_EQ(FilterSetClass(1), StatusOk);
    ExpectRecord(4, "");
}

// Finding nothing is not treated as "unchanged": the second call meets a record that already says
// -1 and an empty key, yet writes both again and returns the same status.
TEST_F(ResolutionTest, InstalledFilterWithoutCatalogueKeyRewritesNothingDesignatedEveryTime) {
    RemoveCatalogueKey();
    EXPECT_EQ(Written([] { return FilterSetClass(2); }, StatusNoMatchingFilter), kAttributeAndRecord("FilterClass"));
    ExpectRecord(-1, "");
    EXPECT_EQ(Written([] { return FilterSetClass(2); }, StatusNoMatchingFilter), kAttributeAndRecord("FilterClass"));
    ExpectRecord(-1, "");
}

// Keys are enumerated in name order, so the leading letters fix the order of the search. Entries c
// to f each miss on one value, c by letter case alone, and {g-match} comes before {h-match-too}.
// Its room 42 differs from the selected room 1, which shows that the room is not compared.
TEST_F(ResolutionTest, InstalledFilterIsTheFirstEntryMatchingClassRateModelAndEffect) {
    PutEntry("{c-other-case}", 2, 48000, "studio", 0);
    PutEntry("{d-other-rate}", 2, 44100, "Studio", 0);
    PutEntry("{e-other-effect}", 2, 48000, "Studio", 1);
    PutEntry("{f-class-one}", 1, 48000, "Studio", 0);
    PutEntry("{g-match}", 2, 48000, "Studio", 0, /*room=*/42);
    PutEntry("{h-match-too}", 2, 48000, "Studio", 0);
    EXPECT_EQ(FilterSetSpkModel("Studio"), StatusSelectionUnchanged);
    EXPECT_EQ(Written([] { return FilterSetClass(2); }, StatusOk), kAttributeAndRecord("FilterClass"));
    ExpectRecord(-1, "{g-match}");

    // Resolving to the recorded entry again writes only the attribute.
    EXPECT_EQ(Written([] { return FilterSetRoomID(7); }, StatusSelectionUnchanged), Names{"RoomID"});
    EXPECT_EQ(Written([] { return FilterSetSampleRate(48000); }, StatusSelectionUnchanged), Names{"SampleRate"});

    // The stored class, rate and model stay as they are, so changing the effect alone moves the
    // match to the entry with effect 1. Effect 5 fits no entry and clears the key.
    EXPECT_EQ(FilterSetEffectID(1), StatusOk);
    ExpectRecord(-1, "{e-other-effect}");
    EXPECT_EQ(FilterSetEffectID(5), StatusNoMatchingFilter);
    ExpectRecord(-1, "");
    EXPECT_EQ(FilterSetEffectID(5), StatusNoMatchingFilter);
}

// {d} sorts last, so reaching it shows that none of the three before it ended the search. The
// first name has 73 characters, and a model of 64 characters needs 65 bytes with its closing zero.
TEST_F(ResolutionTest, EntriesThatCannotBeReadAreSkipped) {
    // A name too long for a filter key, an entry missing a value, and one
    // whose speaker model is too long to read: all passed over.
    PutEntry("{a" + std::string(70, 'x') + "}", 2, 48000, "", 0);
    PutValue(RootLocalMachine(), kCataloguePath + "\\{b-no-effect}", "FilterClass", Dword(2));
    PutValue(RootLocalMachine(), kCataloguePath + "\\{b-no-effect}", "SampleRate", Dword(48000));
    PutValue(RootLocalMachine(), kCataloguePath + "\\{b-no-effect}", "SpeakerModel", Sz(""));
    PutEntry("{c-long-model}", 2, 48000, std::string(64, 'q'), 0);
    PutEntry("{d}", 2, 48000, "", 0);
    EXPECT_EQ(FilterSetClass(2), StatusOk);
    ExpectRecord(-1, "{d}");
}

// A handle other than -1 together with a key names a built-in and an installed filter at once, so
// the pair is read as designating nothing.
TEST_F(ResolutionTest, AnInconsistentRecordIsNotValidAndIsRewritten) {
    PutSelection("FilterHandle", Dword(5));
    PutSelection("FilterKey", Field64("{k}"));
    int32_t valid = 9;
    EXPECT_EQ(FilterIsValid(&valid), StatusOk);
    EXPECT_EQ(valid, 0);
    // Room 1 at 48000 is handle 1, different from the pair taken as nothing.
    EXPECT_EQ(FilterSetRoomID(1), StatusOk);
    ExpectRecord(1, "");
}

TEST_F(ResolutionTest, RegistryFailuresStopWhereTheyHappen) {
    struct Case {
        const char* failing_value;
        Names written;
        int32_t handle;
    };
    // Nothing is rolled back. In the last case room 4 gives handle 4, which stays recorded
    // although the key write after it fails.
    const Case cases[] = {
        {"RoomID", {}, 1},
        {"FilterHandle", {"RoomID"}, 1},
        {"FilterKey", {"RoomID", "FilterHandle"}, 4},
    };
    // The room goes up with each case, so the resolved handle differs from the recorded one and
    // the record has to be written.
    int32_t room = 2;
    for (const Case& c : cases) {
        ScopedFaultHost fault;
        const std::string failing = c.failing_value;
        fault->FailWhen(HostOp::RegSetValueEx, [failing](const char* name) { return failing == name; });
        EXPECT_EQ(FilterSetRoomID(room), StatusRegistryError) << failing;
        Names written = fault->Names(HostOp::RegSetValueEx);
        // Names lists refused writes too, and the export stops at the first one, so the refused
        // write is the last element.
        written.pop_back();  // the failing write itself
        EXPECT_EQ(written, c.written) << failing;
        EXPECT_EQ(Selection("FilterHandle"), Dword(c.handle)) << failing;
        EXPECT_EQ(fault->OpenKeys(), 0);
        ++room;
    }
}

TEST_F(ResolutionTest, UnreadableAttributeGivesRegistryError) {
    ScopedFaultHost fault;
    // The attribute is written through the export's handle, and the
    // resolution reads through the same one: the class cannot be read, and
    // the key cannot be opened again to make sure of its defaults.
    fault->FailWhen(HostOp::RegQueryValueEx,
                    [](const char* name) { return name && std::string(name) == "FilterClass"; });
    // The first creation, the export's own, succeeds; the second and any later one is refused.
    fault->FailNth(HostOp::RegCreateKeyEx, 2, kErrorAccessDenied, true);
    EXPECT_EQ(FilterSetRoomID(6), StatusRegistryError);
    EXPECT_EQ(Selection("RoomID"), Dword(6));
    ExpectRecord(1, "");
}

TEST_F(ResolutionTest, ValidityOfTheRecord) {
    PutValue(RootLocalMachine(), kCataloguePath + "\\{present}", "FilterClass", Dword(2));
    PutValue(RootLocalMachine(), kCataloguePath + "\\{X}y", "FilterClass", Dword(2));
    PutValue(RootLocalMachine(), kCataloguePath + "\\{a}b}", "FilterClass", Dword(2));
    struct Case {
        int32_t handle;
        std::string key;
        int32_t valid;
    };
    // A record is valid with a handle other than -1 and an empty key, or with -1 and the name of
    // an existing entry. {X}y and {a}b} exist but are refused for their form: the closing brace
    // must come last and appear once. {present} holds nothing but a class, so the entry's other
    // values are not needed.
    const Case cases[] = {
        {7, "", 1},       {0, "", 1},          {-1, "{present}", 1}, {-1, "{absent}", 0},
        {-1, "{X}y", 0},  {-1, "{a}b}", 0},    {-1, "", 0},          {-1, "present", 0},
        {5, "{present}", 0},
    };
    for (const Case& c : cases) {
        PutSelection("FilterHandle", Dword(c.handle));
        PutSelection("FilterKey", Field64(c.key));
        int32_t valid = 9;
        EXPECT_EQ(FilterIsValid(&valid), StatusOk);
        EXPECT_EQ(valid, c.valid) << c.handle << " " << c.key;
    }
}

// The fault host goes in after the record is written, so the paths listed are those opened by the
// check itself.
TEST_F(ResolutionTest, BuiltInRecordIsValidWithoutLookingAtTheCatalogue) {
    PutSelection("FilterHandle", Dword(7));
    ScopedFaultHost fault;
    int32_t valid = 0;
    EXPECT_EQ(FilterIsValid(&valid), StatusOk);
    EXPECT_EQ(valid, 1);
    for (const std::string& path : fault->Names(HostOp::RegOpenKeyEx)) EXPECT_EQ(path.find("Filters"), std::string::npos);
}

// The selection comes back with its seven values, but the check does not resolve it: the record
// stays at -1 and an empty key, where a start would have recorded handle 1.
TEST_F(ResolutionTest, ValidityCheckCreatesAMissingSelection) {
    RegKey parent;
    ASSERT_EQ(host().RegOpenKeyEx(RootCurrentUser(), "Software\\Zuro\\ZuroControl\\1.0\\TavinHph", 0, kKeyAllAccess,
                                  parent.out()),
              kErrorSuccess);
    ASSERT_TRUE(DeleteKeyTree(parent.get(), "Selected"));
    int32_t valid = 9;
    EXPECT_EQ(FilterIsValid(&valid), StatusOk);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(ValueNames(RootCurrentUser(), kSelectionPath).size(), 7u);
    ExpectRecord(-1, "");
}

class StoppedResolutionTest : public StoppedLibraryTest {};

TEST_F(StoppedResolutionTest, ExportsRefuse) {
    EXPECT_EQ(FilterSetClass(1), StatusNotInitialised);
    EXPECT_EQ(FilterSetSampleRate(1), StatusNotInitialised);
    EXPECT_EQ(FilterSetSpkModel("x"), StatusNotInitialised);
    EXPECT_EQ(FilterSetRoomID(1), StatusNotInitialised);
    EXPECT_EQ(FilterSetEffectID(1), StatusNotInitialised);
    int32_t valid = 9;
    // The out value is set to 0 even when the call is refused, so a caller that ignores the status
    // does not read its old 9.
    EXPECT_EQ(FilterIsValid(&valid), StatusNotInitialised);
    EXPECT_EQ(valid, 0);
    EXPECT_FALSE(KeyExists(RootCurrentUser(), kSelectionPath));
}

}  // namespace
}  // namespace zc::test
