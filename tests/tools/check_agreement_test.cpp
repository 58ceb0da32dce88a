// SPDX-License-Identifier: MIT
// zcctl check must agree with the installer: over the installer's own table
// of description cases (mirrored here) and a few more, the real
// InstallDescription on a real store and CheckDescription on its model give
// the same status and leave the same catalogue; over every hostile archive
// of the package tests, CheckPackage (zcctl check) and InstallFilters
// (zcctl install) do.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "catalogue/catalogue_store.h"
#include "catalogue/description.h"
#include "core/registry.h"
#include "package_check.h"
#include "support/catalogue_dump.h"
#include "support/hostile_archives.h"
#include "support/library.h"
#include "support/store.h"
#include "zurocontrol.h"

namespace zcctl {
namespace {

constexpr char kPackage[] = "C:\\Zuro\\p.zcf";

// The model in the form of the store's dump.
std::string DumpModel(const CatalogueModel& model) {
    std::vector<zc::test::DumpedKey> keys;
    for (const ModelKey& k : model.keys()) {
        zc::test::DumpedKey key{k.name, {}};
        for (const ModelValue& v : k.values) key.values.emplace_back(v.name, zc::test::RawValue{v.type, v.data});
        keys.push_back(std::move(key));
    }
    zc::test::SortAsEnumerated(&keys);
    return zc::test::FormatKeys(keys);
}

struct Case {
    const char* label;
    std::string text;
    int32_t overwrite;
};

// Mirrors the installer's table (tests/catalogue/description_test.cpp),
// then cases of this checker's own.
const std::string k259 = "{" + std::string(128, 'a') + "\\" + std::string(128, 'b') + "}";
const Case kCases[] = {
    {"empty text", "", 1},
    {"comments and blank lines", "# x\n \t \r\n\n#{a}\n", 1},
    {"a full entry",
     "# remark\n{6F1D}\nFilterClass = 2\nSampleRate=48000\nSpeakerModel=\"HD 600\"\nEffectID = 0\n"
     "FilePath=\"f/room.bin\"\n",
     1},
    {"CR, LF and CR LF line ends", "{a}\rA=1\nB=2\r\nC=3", 1},
    {"every blank byte", "\v{a}\f\n\tA\v=\f 7\t", 1},
    {"two sections", "{a}\nA=1\n{b}\nB=\"x\"", 1},
    {"12abc", "{a}\nN=12abc", 1},
    {"-1", "{a}\nN=-1", 1},
    {"2^32 reads as 0", "{a}\nN=1\nM=4294967296", 1},
    {"2^32+1", "{a}\nN=4294967297", 1},
    {"0 blank comment", "{a}\nN=0 #c", 1},
    {"0 then comment", "{a}\nN=0#c", 1},
    {"empty unquoted value", "{a}\nN=", 1},
    {"quoted with trailing text", "{a}\nS=\"ab c\" tail=1", 1},
    {"unclosed quote", "{a}\nS=\"ab c  \n", 1},
    {"empty quotes", "{a}\nS=\"\"", 1},
    {"# inside quotes", "{a}\nS=\"a#b\"", 1},
    {"text after the brace", "{a} X=1\nY=2", 1},
    {"blank inside braces", "{a b}\nY=2", 1},
    {"same name twice, type changes", "{a}\nV=1\nV=\"s\"", 1},
    {"same header twice, overwrite", "{a}\nA=1\n{a}\nB=2", 1},
    {"same header twice, no overwrite", "{a}\nA=1\n{a}\nB=2\n{b}\nC=3", 0},
    {"FilePath gets ZCFPath first", "{a}\nFilePath=3", 1},
    {"lower-case filepath", "{a}\nfilepath=\"f.bin\"", 1},
    {"headless line before any header", "=1\n{a}\nA=1", 1},
    {"headless line removes the current entry", "{a}\nA=1\n{b}\nB=1\n  : x\n{c}", 1},
    {"name colon number", "{a}\nA=1\n{b}\nB=1\nRate : 5", 1},
    {"name alone", "{b}\nB=1\nRate", 1},
    {"value line before any header", "A=1\n{a}\nB=1", 1},
    {"missing brace ends the description", "{a}\nA=1\n{b\nB=2\n{c}\nC=1", 1},
    {"byte of no class starts an ignored line", "{a}\n\x80junk=1\nA=1", 1},
    {"byte of no class ends a name", "{a}\nA\xa0=1", 1},
    {"text ends at its zero byte", std::string("{a}\nA=1\0B=2", 11), 1},
    {"section name of 259 characters", k259 + "\nA=1", 1},
    {"section name of 260 characters", "{z}\nZ=1\n{" + std::string(258, 'n') + "}\nA=1", 1},
    {"entry that cannot be created", "{a}\nA=1\n{b\\\\c}\nB=1", 1},
    {"sample rate with and without blanks", "{a}\nSampleRate=48000\n{b}\nSampleRate = 48000", 1},
    {"overwrite replaces the entry with its subkeys", "{b}\nOld=1\nFilePath=\"old.bin\"\n{b\\sub}\nDeep=1\n{b}\nNew=2", 1},
    {"hostile names stay names",
     "{x\\..\\..\\..\\escaped}\nx';DROP/**/TABLE/**/keys;--=\"'); DELETE FROM values; --\"\na\"b\\c/../d=7\n{..}\n"
     "..=\"..\\..\"\n{'OR'1'='1}\n%s%n=1\n",
     1},
    // Beyond the installer's table.
    {"headers differ only in case", "{abc}\nA=1\n{ABC}\nB=2", 1},
    {"headers differ only in case, no overwrite", "{abc}\nA=1\n{ABC}\nB=2", 0},
    {"value names differ only in case", "{a}\nRate=1\nRATE=2", 1},
    {"component of 256 characters", "{a}\nA=1\n{" + std::string(255, 'c') + "}\nB=1", 1},
    {"key name of 255 with its braces", "{" + std::string(253, 'c') + "}\nB=1", 1},
    {"value name of 16384 characters", "{a}\nA=1\n{b}\n" + std::string(16384, 'v') + "=1", 1},
    {"value name of 16383 characters", "{a}\n" + std::string(16383, 'v') + "=1", 1},
    {"trailing backslash component", "{a\\}\nA=1", 1},
    {"leading backslash in a name", "{\\a}\nA=1", 1},
    {"parent created before, then declared", "{p\\c}\nC=1\n{p}\nP=2", 1},
    {"parent removed takes the child", "{p\\c}\nC=1\n{p}\nP=2\n{p\\c}\nD=3", 1},
    {"abandon keeps the parents it made", "{p\\c}\nC=1\nBad : 1", 1},
    {"only comments after an error", "{a}\nA=x\n# c", 1},
    {"number with plus and blanks", "{a}\nN= +12 ", 1},
    {"zero with sign", "{a}\nN=+0", 1},
};

class CheckAgreesWithInstaller : public zc::test::StoreTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CheckAgreesWithInstaller, OnStatusAndCatalogue) {
    const Case& c = GetParam();

    zc::RegKey catalogue;
    ASSERT_EQ(zc::OpenCatalogueKey(catalogue, 1), StatusOk);
    std::string text = c.text;
    text.push_back('\0');
    const int32_t installed = zc::InstallDescription(kPackage, text.data(), catalogue.get(), c.overwrite);

    CatalogueModel model;
    const DescriptionCheck checked = CheckDescription(model, c.text, kPackage, c.overwrite, "d.zuf");

    EXPECT_EQ(checked.status, installed);
    EXPECT_EQ(DumpModel(model), zc::test::DumpCatalogue());
    if (checked.status == StatusOk) {
        EXPECT_EQ(checked.error_line, 0u);
        EXPECT_EQ(checked.error, "");
    } else {
        EXPECT_GT(checked.error_line, 0u) << "an error names its line";
        EXPECT_NE(checked.error, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CheckAgreesWithInstaller, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// ---- Whole packages ---------------------------------------------------------------

const std::string kDescription =
    "{agree}\nFilterClass=2\nSampleRate=48000\nSpeakerModel=\"m\"\nEffectID=0\nFilePath=\"d.bin\"\n";
const std::string kData = "filter data, not very long but long enough to deflate: 0123456789 0123456789";

struct PackageCase {
    std::string label;
    std::vector<zc::test::RawMember> members;
    zc::test::RawOptions options;
};

void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.label; }

// Every broken member of the package tests as the description and as the
// data member of a package that is otherwise sound, every broken version
// member, and the sound package broken as a whole.
std::vector<PackageCase> HostilePackages() {
    using namespace zc::test;
    const RawMember version = RawStored("Version.txt", "1.0");
    const RawMember description = RawStored("f.zuf", kDescription);
    const RawMember data = RawStored("d.bin", kData);
    std::vector<PackageCase> cases;
    for (const HostileMember& m : HostileMembers()) {
        cases.push_back({std::string("description_") + m.label, {version, m.make("f.zuf", kDescription), data}, {}});
        cases.push_back({std::string("data_") + m.label, {version, description, m.make("d.bin", kData)}, {}});
    }
    for (const HostileVersion& v : HostileVersions())
        cases.push_back({std::string("version_") + v.label, {v.member, description, data}, {}});
    for (HostileArchive& a : HostileArchives({version, description, data}))
        cases.push_back({"archive_" + a.label, std::move(a.members), a.options});
    return cases;
}

class PackageCheckTest : public zc::test::LibraryTest {};
class CheckAgreesWithInstall : public PackageCheckTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(CheckAgreesWithInstall, OnStatusAndCatalogue) {
    const std::string package =
        zc::test::WriteRawArchive(work() + "/p.zcf", GetParam().members, GetParam().options);
    const PackageCheck checked = CheckPackage(package);
    const int32_t installed = InstallFilters(package.c_str(), nullptr, 1);
    EXPECT_EQ(checked.status, installed);
    EXPECT_EQ(DumpModel(checked.catalogue), zc::test::DumpCatalogue());
    if (installed != StatusOk) {
        EXPECT_FALSE(checked.ok()) << "a package that fails to install is never ok";
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, CheckAgreesWithInstall, ::testing::ValuesIn(HostilePackages()),
                         [](const ::testing::TestParamInfo<PackageCase>& info) { return info.param.label; });

// Where the check once walked the package with minizip alone.
TEST_F(PackageCheckTest, CheckAndInstallAgreeWhereMinizipAloneDisagrees) {
    using namespace zc::test;
    struct Expect {
        std::string label;
        std::vector<RawMember> members;
        int32_t status;
    };
    const Expect cases[] = {
        // minizip alone opens nothing but an end record; the reader does not.
        {"end record only", {}, StatusPackageVersionMismatch},
        // minizip alone hands a bzip2 member out still compressed.
        {"bzip2 description",
         {RawStored("Version.txt", "1.0"), RawWithMethod("f.zuf", kDescription, 12), RawStored("d.bin", kData)},
         StatusPackageReadError},
    };
    for (const Expect& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string package = WriteRawArchive(work() + "/p.zcf", c.members);
        EXPECT_EQ(CheckPackage(package).status, c.status);
        EXPECT_EQ(InstallFilters(package.c_str(), nullptr, 1), c.status);
    }
}

// The line and the words a package author gets for the first error.
TEST(CheckDescription, NamesTheLineAndWhatIsWrong) {
    struct Expect {
        std::string text;
        int32_t status;
        uint32_t line;
        std::string message;
    };
    const Expect cases[] = {
        {"# a\n{a}\nA=1\n\n\nRate : 5", StatusDescriptionError, 6, "value name not followed by '='"},
        {"{a}\r\nA=1\r\n\r\nB", StatusDescriptionError, 4, "value name not followed by '='"},
        {"\n\n= 3", StatusDescriptionError, 3, "'=' or ':' where a name should begin"},
        {"A=1", StatusDescriptionError, 1, "value line before the first section header"},
        {"{a}\n{b", StatusDescriptionError, 2, "section header without '}'"},
        {"{a}\nN=0 # zero", StatusDescriptionError, 2,
         "unquoted value \"0 \" is not a number (it reads as 0, numbers being taken modulo 2^32, and 0 must be "
         "written exactly \"0\": no sign, no leading zero, no blank after it)"},
        {"{a}\nS=Studio", StatusDescriptionError, 2,
         "unquoted value \"Studio\" is not a number (write decimal digits, or text in double quotes)"},
        {"{a}\n{b\\\\c}", StatusRegistryError, 2,
         "the registry store refuses the key name \"{b\\\\\\\\c}\": a path component is empty"},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE(e.text);
        CatalogueModel model;
        const DescriptionCheck d = CheckDescription(model, e.text, kPackage, 1, "d.zuf");
        EXPECT_EQ(d.status, e.status);
        EXPECT_EQ(d.error_line, e.line);
        EXPECT_EQ(d.error, e.message);
    }
}

}  // namespace
}  // namespace zcctl
