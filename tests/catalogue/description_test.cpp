// SPDX-License-Identifier: MIT
#include "catalogue/description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalogue/catalogue_store.h"
#include "core/registry.h"
#include "support/catalogue_dump.h"
#include "support/description_cases.h"
#include "support/fault_host.h"
#include "support/registry_util.h"
#include "support/store.h"
#include "zurocontrol.h"

namespace zc {
namespace {

using test::DumpCatalogue;

using test::kDescriptionPackage;

// ---- Number rule ------------------------------------------------------------

struct NumberCase {
    const char* text;
    bool is_number;
    // Looked at only when is_number is true.
    uint32_t value;
};

// Leading blanks and one sign are accepted, digits are read up to the first other character, and
// the rest is ignored. The result is taken modulo 2^32, so 4294967297 gives 1 and -1 gives
// 4294967295. A result of 0 is a number only when the text is exactly "0"; "0x10" stops at the x,
// yields 0 and is refused.
TEST(ParseNumber, FollowsTheRuleModulo2To32) {
    const NumberCase cases[] = {
        {"0", true, 0},
        {"48000", true, 48000},
        {"12abc", true, 12},
        {"+7", true, 7},
        {" \t5", true, 5},
        {"5   ", true, 5},
        {"-1", true, 0xFFFFFFFFu},
        {"-2147483648", true, 0x80000000u},
        {"4294967295", true, 0xFFFFFFFFu},
        {"4294967297", true, 1},
        {"99999999999", true, static_cast<uint32_t>(99999999999ull % 4294967296ull)},
        {"4294967296", false, 0},  // 2^32 reads as 0
        {"0 ", false, 0},
        {"00", false, 0},
        {"-0", false, 0},
        {"+0", false, 0},
        {" 0", false, 0},
        {"0x10", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"+", false, 0},
        {"- 5", false, 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        // A marker no case expects as its value, so a write to the output on refusal shows up.
        uint32_t out = 0xDEADBEEFu;
        EXPECT_EQ(ParseNumber(c.text, &out), c.is_number);
        if (c.is_number) EXPECT_EQ(out, c.value);
        else EXPECT_EQ(out, 0xDEADBEEFu) << "a refused text must leave the output alone";
    }
}

// ---- Reader -----------------------------------------------------------------

struct ReadLine {
    // A copy of one DescriptionLine that owns its strings, so lines can be collected and compared
    // after the reader has moved on. Null names and values become empty strings here, so these
    // tests don't tell null from empty.
    uint32_t number;
    LineKind kind;
    LineError error;
    std::string name;
    std::string value;
    bool quoted;
    bool operator==(const ReadLine&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadLine. Without it a failed comparison would print raw bytes.
void PrintTo(const ReadLine& l, std::ostream* os) {
    *os << "{line " << l.number << " kind " << int(l.kind) << " error " << int(l.error) << " name \""
        << l.name << "\" value \"" << l.value << "\" quoted " << l.quoted << "}";
}

// The text is taken by value so that the reader works on a writable buffer that lives until every
// line has been copied out.
std::vector<ReadLine> ReadAll(std::string text) {
    std::vector<ReadLine> lines;
    DescriptionReader reader(text.data());
    DescriptionLine line;
    while (reader.Next(&line))
        lines.push_back({line.number, line.kind, line.error, line.name ? line.name : "",
                         line.value ? line.value : "", line.quoted});
    return lines;
}

TEST(DescriptionReader, NumbersLinesAsAnEditorDoesAndSkipsEmptyOnes) {
    // CR LF, LF and CR are one line end each; runs of them hold empty lines.
    EXPECT_EQ(ReadAll("\n{a}\r\n\r\nA=1\rB=2\n\nC=3\r\r\nD=4"),
              (std::vector<ReadLine>{
                  {2, LineKind::Section, LineError::None, "{a}", "", false},
                  {4, LineKind::Value, LineError::None, "A", "1", false},
                  {5, LineKind::Value, LineError::None, "B", "2", false},
                  {7, LineKind::Value, LineError::None, "C", "3", false},
                  {9, LineKind::Value, LineError::None, "D", "4", false},
              }));
    EXPECT_TRUE(ReadAll("").empty());
    EXPECT_TRUE(ReadAll("\r\n\n\r").empty());
}

TEST(DescriptionReader, StopsAtTheFirstZeroByte) {
    // The length is given explicitly because the constructor would otherwise stop at the zero
    // byte, and B=2 would never be in the buffer to be ignored. The 12 bytes are 4 for the header
    // line, 3 for A=1, the zero, and 4 for the last line.
    std::string text("{a}\nA=1\0B=2\n", 12);
    DescriptionReader reader(text.data());
    DescriptionLine line;
    ASSERT_TRUE(reader.Next(&line));
    ASSERT_TRUE(reader.Next(&line));
    EXPECT_STREQ(line.name, "A");
    EXPECT_STREQ(line.value, "1");
    EXPECT_FALSE(reader.Next(&line));
    EXPECT_FALSE(reader.Next(&line)) << "the reader stays at the end";
}

struct ClassifyCase {
    const char* line;
    LineKind kind;
    // When this is not None, name may still be set: a line without "=" reports the name it found,
    // while the header errors report none.
    LineError error;
    const char* name;
    const char* value;
    bool quoted;
};

TEST(DescriptionReader, ClassifiesEachLine) {
    // The longest name accepted, braces included: 1 + 257 + 1 = 259. One character more gives
    // NameTooLong.
    const std::string long_name = "{" + std::string(257, 'n') + "}";  // 259 characters
    const std::string too_long = "{" + std::string(258, 'n') + "}";   // 260 characters
    // Literals such as "\x80" "A=1" are split because a hex escape takes in every hex digit that
    // follows, and A is one. The rows with "#" inside braces or quotes show that the comment is
    // cut off before either is looked at: "{a#}" loses its brace, and "a#b" in quotes reads as a.
    const ClassifyCase cases[] = {
        // Ignored: nothing left after blanks and the comment, or a byte of no class first.
        {"   \t", LineKind::Ignored, LineError::None, "", "", false},
        {"  # {a} A=1", LineKind::Ignored, LineError::None, "", "", false},
        {"\x80" "A=1", LineKind::Ignored, LineError::None, "", "", false},
        {"\x7f" "A=1", LineKind::Ignored, LineError::None, "", "", false},
        {"\x01" "A=1", LineKind::Ignored, LineError::None, "", "", false},
        {"\"", LineKind::Value, LineError::NoEquals, "\"", "", false},
        // Headless: "=" or ":" where the head should begin.
        {"=1", LineKind::Headless, LineError::Headless, "", "", false},
        {" \v: x", LineKind::Headless, LineError::Headless, "", "", false},
        // Section headers: first "}" anywhere in the line, the rest ignored.
        {"{a}", LineKind::Section, LineError::None, "{a}", "", false},
        {"\f{a} A=1", LineKind::Section, LineError::None, "{a}", "", false},
        {"{a b=c:d}}", LineKind::Section, LineError::None, "{a b=c:d}", "", false},
        {"{a\x80\"\\..}x", LineKind::Section, LineError::None, "{a\x80\"\\..}", "", false},
        {"{a#}", LineKind::Section, LineError::MissingBrace, "", "", false},
        {"{a", LineKind::Section, LineError::MissingBrace, "", "", false},
        {long_name.c_str(), LineKind::Section, LineError::None, long_name.c_str(), "", false},
        {too_long.c_str(), LineKind::Section, LineError::NameTooLong, "", "", false},
        // Value lines: name, blanks, "=", blanks, value.
        {"A=1", LineKind::Value, LineError::None, "A", "1", false},
        {"\tA \v=\f 12abc  ", LineKind::Value, LineError::None, "A", "12abc  ", false},
        {"A=", LineKind::Value, LineError::None, "A", "", false},
        {"A = \"x y\" tail", LineKind::Value, LineError::None, "A", "x y", true},
        {"A = \"x y  ", LineKind::Value, LineError::None, "A", "x y  ", true},
        {"A=\"\"", LineKind::Value, LineError::None, "A", "", true},
        {"A=\"a#b\"", LineKind::Value, LineError::None, "A", "a", true},
        {"A= \"={}:\"", LineKind::Value, LineError::None, "A", "={}:", true},
        {"a\"b\\c'}=1", LineKind::Value, LineError::None, "a\"b\\c'}", "1", false},
        {"A : 5", LineKind::Value, LineError::NoEquals, "A", "", false},
        {"A:5", LineKind::Value, LineError::NoEquals, "A", "", false},
        {"A 5", LineKind::Value, LineError::NoEquals, "A", "", false},
        {"A\x80=5", LineKind::Value, LineError::NoEquals, "A", "", false},
        {"A", LineKind::Value, LineError::NoEquals, "A", "", false},
    };
    for (const ClassifyCase& c : cases) {
        SCOPED_TRACE(std::string("line \"") + c.line + "\"");
        const std::vector<ReadLine> lines = ReadAll(c.line);
        // A line of blanks or a comment is still returned, as Ignored; only a line with no
        // characters at all is skipped. That is why each case yields exactly one line, numbered 1.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], (ReadLine{1, c.kind, c.error, c.name, c.value, c.quoted}));
    }
}

TEST(DescriptionReader, NamesEveryError) {
    // The list is written out by hand, so a new LineError has to be added here to be covered.
    for (LineError e : {LineError::Headless, LineError::MissingBrace, LineError::NameTooLong,
                        LineError::NoEquals})
        EXPECT_STRNE(LineErrorText(e), "") << int(e);
    EXPECT_STREQ(LineErrorText(LineError::NoEquals), "value name not followed by '='");
    EXPECT_STREQ(LineErrorText(LineError::None), "");
}

// ---- Installer ----------------------------------------------------------------

class InstallDescriptionTest : public test::StoreTest {
protected:
    // Creates the catalogue key if needed and runs one description through the installer. EXPECT
    // is used since ASSERT can't appear in a function that returns a value. Overwriting is the
    // default; tests of the other mode pass 0.
    int32_t Install(std::string text, int32_t overwrite = 1) {
        RegKey catalogue;
        EXPECT_EQ(OpenCatalogueKey(catalogue, 1), StatusOk);
        return InstallDescription(kDescriptionPackage, text.data(), catalogue.get(), overwrite);
    }
};

// TEST_P needs the parameter interface next to the fixture; keeping it in a class of its own
// leaves the plain TEST_F tests without a parameter.
class DescriptionLines : public InstallDescriptionTest, public ::testing::WithParamInterface<test::DescriptionCase> {};

TEST_P(DescriptionLines, WriteWhatTheyDeclare) {
    const test::DescriptionCase& c = GetParam();
    EXPECT_EQ(Install(c.text, c.overwrite), c.status);
    // Checked after failures as well, because the status alone doesn't tell what an unsuccessful
    // description left behind.
    EXPECT_EQ(DumpCatalogue(), c.catalogue);
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptionLines, ::testing::ValuesIn(test::DescriptionCases()),
                         [](const ::testing::TestParamInfo<test::DescriptionCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique, so the labels in the table must stay
                             // distinct after conversion.
                             return test::TestNameOf(info.param.label);
                         });

TEST_F(InstallDescriptionTest, ExistingEntryWithoutOverwriteStaysAndEndsTheDescription) {
    ASSERT_EQ(Install("{b}\nOld=\"kept\"\nFilePath=\"old.bin\""), StatusOk);
    // Taken from the catalogue and not written out, so the comparison covers every value of {b},
    // including any the installer adds by itself.
    const std::string before = DumpCatalogue();
    // Meeting an existing entry is not an error: the status is StatusOk although the description
    // was cut short. {a} comes before it and is installed in full.
    EXPECT_EQ(Install("{a}\nA=1\n{b}\nNew=2\n{c}\nC=3", 0), StatusOk);
    EXPECT_EQ(DumpCatalogue(), "{a} A=1\n" + before) << "{b} untouched, {c} never reached";
}

TEST_F(InstallDescriptionTest, OverwriteReplacesTheWholeEntryWithItsSubkeys) {
    ASSERT_EQ(Install("{b}\nOld=1\nFilePath=\"old.bin\""), StatusOk);
    // No description can make a subkey of an entry; anyone with the registry can.
    test::PutValue(RootLocalMachine(), std::string(kCatalogueKeyPath) + "\\{b}\\sub", "Deep", test::Dword(1));
    // Confirms the starting state, so that the subkey's absence at the end is due to the
    // overwrite. It also shows that a FilePath line brings a ZCFPath value with it, written first.
    ASSERT_EQ(DumpCatalogue(),
              "{b} Old=1 ZCFPath=\"C:\\Zuro\\p.zcf\" FilePath=\"old.bin\"\n{b}\\sub Deep=1\n");
    EXPECT_EQ(Install("{b}\nNew=2"), StatusOk);
    // Neither the old values nor ZCFPath remain: the new description has no FilePath line, so
    // nothing adds the package path.
    EXPECT_EQ(DumpCatalogue(), "{b} New=2\n");
}

TEST_F(InstallDescriptionTest, FailuresLeaveEntriesThatWereThereBefore) {
    ASSERT_EQ(Install("{a}\nA=1"), StatusOk);
    EXPECT_EQ(Install("=1\n{a}"), StatusDescriptionError) << "headless line before any header";
    EXPECT_EQ(Install("A=1\n{a}"), StatusDescriptionError) << "value line before any header";
    EXPECT_EQ(Install("{b}\nB=1\n{a"), StatusDescriptionError) << "missing brace";
    EXPECT_EQ(DumpCatalogue(), "{a} A=1\n{b} B=1\n");
}

// Names come from outside: whatever bytes the format lets through must end up
// as registry names and values below the catalogue key (the table's case
// shows which), and nowhere else.
TEST_F(InstallDescriptionTest, HostileNamesStayNamesBelowTheCatalogue) {
    // A backslash in a section name separates registry keys, so such a name becomes a chain of
    // nested keys. In the registry ".." is an ordinary key name, not the parent. The paths tried
    // below are where the last part would land if it were taken as the parent; they end in "}"
    // because the closing brace belongs to that last part.
    ASSERT_EQ(Install(test::kHostileNamesDescription), StatusOk);

    // ".." climbed out of nothing: no key appeared beside or above the catalogue.
    for (const char* outside : {"Software\\Zuro\\ZuroControl\\1.0\\escaped}",
                                "Software\\Zuro\\ZuroControl\\escaped}", "Software\\Zuro\\escaped}",
                                "Software\\escaped}", "escaped}"}) {
        RegKey key;
        // Any failure to open will do, since the point is only that no such key can be reached.
        EXPECT_NE(host().RegOpenKeyEx(RootLocalMachine(), outside, 0, kKeyRead, key.out()), kErrorSuccess)
            << outside;
    }
    RegKey root;
    ASSERT_EQ(host().RegOpenKeyEx(RootLocalMachine(), "Software\\Zuro\\ZuroControl\\1.0", 0, kKeyRead,
                                  root.out()),
              kErrorSuccess);
    char name[256];
    uint32_t length = sizeof(name);
    // Index 0 must be the catalogue and index 1 must not exist, which rules out siblings of any
    // name and not just those listed above.
    ASSERT_EQ(host().RegEnumKeyEx(root.get(), 0, name, &length, nullptr), kErrorSuccess);
    EXPECT_STREQ(name, "Filters");
    // The previous call left the length of "Filters" here, so the full buffer size is restored.
    length = sizeof(name);
    EXPECT_EQ(host().RegEnumKeyEx(root.get(), 1, name, &length, nullptr), kErrorNoMoreItems);

    // A second install with overwrite removes the nested entry by its own name only.
    ASSERT_EQ(Install("{x\\..\\..\\..\\escaped}\nB=2"), StatusOk);
    // The replaced entry is present with its new value, and the separate entry {..} from the first
    // install has survived the removal.
    EXPECT_NE(DumpCatalogue().find("{x\\..\\..\\..\\escaped} B=2\n"), std::string::npos);
    EXPECT_NE(DumpCatalogue().find("{..} ..="), std::string::npos);
}

// Both writers return 0 for success and 1 for failure, the reverse of a truth value. They write
// into the entry the sink has open, so CreateEntry has to come first.
TEST(WriteValues, NumberWriterRefusesNonNumbersWithoutWriting) {
    test::ScopedStore store;
    RegKey catalogue;
    ASSERT_EQ(OpenCatalogueKey(catalogue, 1), StatusOk);
    RegistrySink sink(catalogue.get());
    ASSERT_TRUE(sink.CreateEntry("{w}"));
    // "00" is refused by the number rule before anything is written, so the dump below has no N at
    // all.
    EXPECT_EQ(WriteNumberValue(sink, "N", "00"), 1);
    EXPECT_EQ(WriteNumberValue(sink, "M", "-1"), 0);
    EXPECT_EQ(WriteStringValue(sink, "S", "text"), 0);
    EXPECT_EQ(DumpCatalogue(), "{w} M=4294967295 S=\"text\"\n");

    // A write the registry refuses: both writers report 1.
    test::ScopedFaultHost fault;
    fault->FailWhen(test::HostOp::RegSetValueEx, [](const char*) { return true; });
    EXPECT_EQ(WriteNumberValue(sink, "N", "5"), 1);
    // S already holds "text"; the unchanged dump at the end shows that a refused write leaves the
    // old value in place.
    EXPECT_EQ(WriteStringValue(sink, "S", "other"), 1);
    fault->Clear();
    sink.CloseEntry();
    EXPECT_EQ(DumpCatalogue(), "{w} M=4294967295 S=\"text\"\n");
}

}  // namespace
}  // namespace zc
