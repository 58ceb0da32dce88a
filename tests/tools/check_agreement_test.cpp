// SPDX-License-Identifier: MIT
// zcctl check must agree with the installer: over the installer's own table
// of description cases (support/description_cases.h) and a few more, the real
// InstallDescription on a real store and CheckDescription on its model give
// the same status and leave the same catalogue; over every hostile archive
// of the package tests, CheckPackage (zcctl check) and InstallFilters
// (zcctl install) do.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "catalogue/catalogue_store.h"
#include "catalogue/description.h"
#include "core/registry.h"
#include "package_check.h"
#include "support/catalogue_dump.h"
#include "support/description_cases.h"
#include "support/hostile_archives.h"
#include "support/library.h"
#include "support/store.h"
#include "zurocontrol.h"

namespace zcctl {
namespace {

constexpr const char* kPackage = zc::test::kDescriptionPackage;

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

// A description and its overwrite flag; what it gives is asked of the
// installer tests, agreement alone here.
struct Case {
    const char* label;
    std::string text;
    int32_t overwrite;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Cases of this checker's own, beyond the installer's table.
const Case kOwnCases[] = {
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
    {"overwrite replaces the entry with its subkeys",
     "{b}\nOld=1\nFilePath=\"old.bin\"\n{b\\sub}\nDeep=1\n{b}\nNew=2", 1},
};

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const zc::test::DescriptionCase& c : zc::test::DescriptionCases()) cases.push_back({c.label, c.text, c.overwrite});
    cases.insert(cases.end(), std::begin(kOwnCases), std::end(kOwnCases));
    return cases;
}

class CheckAgreesWithInstaller : public zc::test::StoreTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CheckAgreesWithInstaller, OnStatusAndCatalogue) {
    const Case& c = GetParam();

    zc::RegKey catalogue;
    ASSERT_EQ(zc::OpenCatalogueKey(catalogue, 1), StatusOk);
    std::string text = c.text;  // the installer reads a writable buffer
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

INSTANTIATE_TEST_SUITE_P(Table, CheckAgreesWithInstaller, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return zc::test::TestNameOf(info.param.label);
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
