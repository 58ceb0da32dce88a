// SPDX-License-Identifier: MIT
// zcctl deb, which ships filter packages as a Debian package, and zcctl
// sync, the handler of the zcctl package's trigger on their folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "zcctl_fixture.h"

namespace zc::test {
namespace {

using nlohmann::json;

// Builds Debian packages from filter packages with zcctl deb and has dpkg-deb, md5sum and lintian
// judge the result, then checks that zcctl sync brings the catalogue into line with a folder. The
// deb tests write into one output directory per test, so that what a refused command left behind
// can be seen by listing it. The sync tests reuse the same fixture for its view of the catalogue
// but need none of the Debian tools. Their steps change the folder and run sync again, each
// relying on the catalogue from the step before.
const std::string kMaintainer = "Filter Team <filters@example.org>";

// The full path of a program on PATH, or "".
std::string Which(const std::string& program) {
    // The name is pasted into the shell's command line as it is, so callers must pass a plain
    // word.
    const ProcessResult r = Run({"/bin/sh", "-c", "command -v " + program});
    // The shell ends the path with a newline, which is cut off here. A program that is not found
    // gives a non-zero exit code and so the empty string, which OnPath reads as "no".
    return r.exit_code == 0 && !r.out.empty() ? r.out.substr(0, r.out.find('\n')) : "";
}

bool OnPath(const std::string& program) { return !Which(program).empty(); }

class ZcctlDeb : public ZcctlTest {
protected:
    // The base class is constructed before out_, so Path and MakeDirectory can already be used
    // here, and the directory exists by the time SetUp and the test run.
    ZcctlDeb() : out_(MakeDirectory(Path("out"))) {}

    void SetUp() override {
        // Skipping from SetUp keeps the test body from running at all, so a machine without these
        // tools reports a skip and not a failure.
        if (!OnPath("dpkg-deb") || !OnPath("md5sum")) GTEST_SKIP() << "dpkg-deb and md5sum are needed (Debian: dpkg)";
    }

    ProcessResult Deb(std::vector<std::string> args) {
        // Puts the subcommand and the output directory in front, so {"a.zcf", "--name", n} runs as
        // deb OUT a.zcf --name n. Tests that need an environment of their own call Zcctl directly,
        // as this passes no options on.
        args.insert(args.begin(), {"deb", out_});
        return Zcctl(args);
    }

    std::vector<std::string> OutputFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(out_)) names.push_back(e.path().filename().string());
        // A directory iterator gives names in no particular order, so they are sorted before a
        // test compares them.
        std::sort(names.begin(), names.end());
        return names;
    }

    // "KEY PACKAGE" of every catalogue entry.
    std::vector<std::string> Entries() {
        const ProcessResult r = Zcctl({"list", "--json"});
        EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
        // The document needs a name of its own: the loop below holds a reference into it, which
        // would dangle if it were taken from a temporary.
        const json document = JsonOf(r);
        std::vector<std::string> entries;
        for (const json& e : document["entries"])
            entries.push_back(e["key"].get<std::string>() + " " + e["values"].value("ZCFPath", std::string()));
        // Sorted by the joined text, key first, so the expected lists in the tests must be written
        // in that order too.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    const std::string& out() const { return out_; }

private:
    std::string out_;
};

TEST_F(ZcctlDeb, RefusesWhatCouldInjectAFieldOrAPath) {
    const std::string good = Package("good.zcf", {"{G}"});
    MakeDirectory(Path("other"));
    // Differs from good.zcf in its directory and in case only. The last row below expects the two
    // to clash, so names are compared without regard to case or directory.
    Package("other/GOOD.zcf", {"{H}"});
    WriteText(Path("archive.zip"), "PK");
    // This package and the next are valid inside, so their file names are the one thing left to
    // refuse.
    WriteValidPackage(Path("my filters.zcf"), {{"d.zuf", Description({"{S}"})}}, {{"{S}.bin", "s"}});
    WriteValidPackage(Path("-dash.zcf"), {{"d.zuf", Description({"{D}"})}}, {{"{D}.bin", "d"}});

    struct Case {
        std::string name, version, maintainer;
        std::vector<std::string> packages;
        std::string says;
    };
    const std::string n = "zurocontrol-filters-ok";
    // Each row spoils one argument and leaves the others good, so the message can come from that
    // argument alone. The rows with a line break show why the rules are strict: a control file
    // holds one "Field: value" per line, so a name, version or maintainer ending in "\nEssential:
    // yes" would add a field. The rows with "/../" would do the same to a path, as name and
    // version go into the file name.
    const Case cases[] = {
        {"zurocontrol-filters-", "1.0", kMaintainer, {good}, "must be zurocontrol-filters-NAME"},
        {"filters-ok", "1.0", kMaintainer, {good}, "must be zurocontrol-filters-NAME"},
        {"zurocontrol-filters-oK", "1.0", kMaintainer, {good}, "may hold only lower-case letters"},
        {"zurocontrol-filters--ok", "1.0", kMaintainer, {good}, "must go on with a lower-case letter or a digit"},
        {"zurocontrol-filters-a/../../x", "1.0", kMaintainer, {good}, "may hold only lower-case letters"},
        {"zurocontrol-filters-a\nEssential: yes", "1.0", kMaintainer, {good}, "may hold only lower-case letters"},
        {"zurocontrol-filters-a_b", "1.0", kMaintainer, {good}, "may hold only lower-case letters"},
        {n, "", kMaintainer, {good}, "must have 1 to 64 characters"},
        {n, "v1", kMaintainer, {good}, "must start with a digit"},
        {n, "1:2.0", kMaintainer, {good}, "may not have an epoch"},
        {n, "1.0-1-2", kMaintainer, {good}, "at most one \"-\""},
        {n, "1.0-", kMaintainer, {good}, "at most one \"-\""},
        {n, "1.0\nEssential: yes", kMaintainer, {good}, "may hold only letters, digits"},
        {n, "1.0/../x", kMaintainer, {good}, "may hold only letters, digits"},
        {n, "1 0", kMaintainer, {good}, "may hold only letters, digits"},
        {n, "1.0", "Filter Team", {good}, "must be \"Full Name <address>\""},
        {n, "1.0", "<a@example.org>", {good}, "must be \"Full Name <address>\""},
        {n, "1.0", "Filter Team <nobody>", {good}, "must end in an e-mail address"},
        {n, "1.0", "A <a@example.org>, B <b@example.org>", {good}, "must be \"Full Name <address>\""},
        {n, "1.0", "A, B <a@example.org>", {good}, "may not hold a comma"},
        {n, "1.0", kMaintainer + "\nEssential: yes", {good}, "holds a control character"},
        {n, "1.0", kMaintainer, {Path("archive.zip")}, "its name must end in \".zcf\""},
        {n, "1.0", kMaintainer, {Path("my filters.zcf")}, "its name may hold only letters"},
        {n, "1.0", kMaintainer, {Path("-dash.zcf")}, "may not start with \".\" or \"-\""},
        {n, "1.0", kMaintainer, {good, Path("other/GOOD.zcf")}, "two packages named GOOD.zcf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"--name", c.name, "--version", c.version, "--maintainer", c.maintainer};
        args.insert(args.end(), c.packages.begin(), c.packages.end());
        const ProcessResult r = Deb(args);
        EXPECT_EQ(r.exit_code, kExitUsage) << Show(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The first line break must be the last character, which also shows that a bad value
        // holding a line break is not echoed raw. An empty message would pass this comparison,
        // both sides being npos, but the search for c.says above rules that out.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(r.out, "");
    }
    // One look after the loop is enough, since the cases share the output directory and a file
    // written by one of them would still be there.
    EXPECT_TRUE(OutputFiles().empty()) << testing::PrintToString(OutputFiles());

    // No maintainer given and none in the environment.
    RunOptions no_maintainer;
    // Both variables are replaced for this run, so that a maintainer set in the environment of
    // whoever runs the tests cannot change the result.
    no_maintainer.env = {{"DEBFULLNAME", ""}, {"DEBEMAIL", ""}};
    const ProcessResult r = Zcctl({"deb", out(), good, "--name", n, "--version", "1.0"}, no_maintainer);
    EXPECT_EQ(r.exit_code, kExitUsage) << Show(r);
    EXPECT_NE(r.err.find("no maintainer: give --maintainer"), std::string::npos) << r.err;
}

TEST_F(ZcctlDeb, BuildsAPackageThatDpkgReadsAsItShouldBe) {
    Package("studio.zcf", {"{A}", "{B}"});
    Package("phones.zcf", {"{C}"});
    RunOptions options;
    // Fixes the date in the change log, which would otherwise differ from run to run: 1700000000
    // seconds after the epoch is Tue, 14 Nov 2023 22:13:20 UTC, the date expected at the end of
    // this test.
    options.env = {{"SOURCE_DATE_EPOCH", "1700000000"}};
    ProcessResult r = Zcctl({"deb", out(), "studio.zcf", "phones.zcf", "--name", "zurocontrol-filters-lab",
                             "--version", "2.1-3", "--maintainer", kMaintainer},
                            options);
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    const std::string deb = out() + "/zurocontrol-filters-lab_2.1-3_all.deb";
    // The folder is named after what follows "zurocontrol-filters-", here lab. The 3 filters are
    // the two of studio.zcf and the one of phones.zcf.
    EXPECT_EQ(r.out, "wrote " + deb + ": 2 packages, 3 filters, installed into /usr/share/zurocontrol/filters/lab\n");
    EXPECT_EQ(OutputFiles(), std::vector<std::string>{"zurocontrol-filters-lab_2.1-3_all.deb"});

    // Asked for a single field, dpkg-deb prints the value without the field's name, so the
    // comparisons below hold just the value and a line break.
    auto field = [&](const std::string& name) {
        ProcessResult f = zc::test::Run({Which("dpkg-deb"), "--field", deb, name});
        EXPECT_EQ(f.exit_code, 0) << Show(f);
        return f.out;
    };
    EXPECT_EQ(field("Package"), "zurocontrol-filters-lab\n");
    EXPECT_EQ(field("Version"), "2.1-3\n");
    EXPECT_EQ(field("Architecture"), "all\n");
    EXPECT_EQ(field("Maintainer"), kMaintainer + "\n");
    // The lower bound is the version of the project these tests are built with, so it moves with
    // each release and is not written out here.
    EXPECT_EQ(field("Depends"), std::string("zcctl (>= ") + ZCCTL_PROJECT_VERSION + ")\n");

    // Every file root's, 0644, in the folder zcctl sync looks in.
    r = zc::test::Run({Which("dpkg-deb"), "--contents", deb});
    ASSERT_EQ(r.exit_code, 0) << Show(r);
    std::vector<std::string> files;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string mode, owner, size, date, time, path;
        // A listing line reads like "-rw-r--r-- root/root 1234 2023-11-14 22:13 ./usr/...".
        // Splitting at blanks gives the whole path because no shipped name may hold one.
        words >> mode >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << line;
        EXPECT_EQ(mode, mode[0] == 'd' ? "drwxr-xr-x" : "-rw-r--r--") << line;
        // Directories are checked for owner and mode but kept out of the list, which is about
        // files.
        if (mode[0] == '-') files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"./usr/share/doc/zurocontrol-filters-lab/changelog.Debian.gz",
                                               "./usr/share/doc/zurocontrol-filters-lab/copyright",
                                               "./usr/share/zurocontrol/filters/lab/phones.zcf",
                                               "./usr/share/zurocontrol/filters/lab/studio.zcf"}));

    // The packages as they were, and md5sums that hold for every file.
    const std::string tree = MakeDirectory(Path("tree"));
    // -R unpacks the control files too, into DEBIAN below the tree, which is where the md5sums
    // file checked below comes from.
    r = zc::test::Run({Which("dpkg-deb"), "-R", deb, tree});
    ASSERT_EQ(r.exit_code, 0) << Show(r);
    // Compared byte for byte: shipping must not repack or rewrite a filter package.
    EXPECT_EQ(ReadText(tree + "/usr/share/zurocontrol/filters/lab/studio.zcf"), ReadText(Path("studio.zcf")));
    RunOptions in_tree;
    // The paths in md5sums are relative to the root of the package, so md5sum has to run from
    // there.
    in_tree.cwd = tree;
    r = zc::test::Run({Which("md5sum"), "--check", "--strict", "DEBIAN/md5sums"}, in_tree);
    EXPECT_EQ(r.exit_code, 0) << Show(r);
    // md5sum prints one line per file checked. Four lines match the four files listed above, so
    // none was left out of md5sums, which a successful check alone would not show.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    r = zc::test::Run({"/bin/sh", "-c", "gzip -dc usr/share/doc/zurocontrol-filters-lab/changelog.Debian.gz"}, in_tree);
    // The packages appear in the order of the command line, studio before phones, not in the
    // sorted order of the file list above.
    EXPECT_EQ(r.out, "zurocontrol-filters-lab (2.1-3) unstable; urgency=medium\n\n"
                     "  * Filter packages studio.zcf (2 filters), phones.zcf (1 filter).\n\n -- " +
                         kMaintainer + "  Tue, 14 Nov 2023 22:13:20 +0000\n");
}

TEST_F(ZcctlDeb, ShipsABrokenPackageOnlyWhenForced) {
    Package("good.zcf", {"{G}"});
    WriteText(Path("broken.zcf"), "not a zip archive");
    const std::vector<std::string> args = {"good.zcf", "broken.zcf", "--name", "zurocontrol-filters-x",
                                           "--version", "1", "--maintainer", kMaintainer};
    // The good package comes first, yet nothing may be written: one bad package stops the whole
    // build. This is a failure and not a usage error, as the arguments themselves are in order.
    ProcessResult r = Deb(args);
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("zcctl: deb: nothing written: a package would not pass zcctl check"), std::string::npos)
        << r.err;
    EXPECT_TRUE(OutputFiles().empty());

    std::vector<std::string> forced = args;
    forced.push_back("--force");
    r = Deb(forced);
    EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
    // With --force the same arguments give a file, so the refusal above was due to the package
    // check alone.
    EXPECT_EQ(OutputFiles(), std::vector<std::string>{"zurocontrol-filters-x_1_all.deb"});
}

TEST_F(ZcctlDeb, LintianFindsNothingToSay) {
    if (!OnPath("lintian")) GTEST_SKIP() << "lintian is not installed";
    Package("studio.zcf", {"{A}"});
    // A first Debian revision, a later one, a native version: lintian asks
    // different things of each change log.
    std::vector<std::string> debs = {Which("lintian"), "--no-cfg", "--ignore-lintian-env", "--display-info",
                                     "--pedantic", "--display-experimental", "--tag-display-limit", "0",
                                     "--fail-on", "none"};
    // Typing the loop variable as a string turns each literal into one, which the concatenation
    // below needs.
    for (const std::string version : {"1.0-1", "1.0-2", "3"}) {
        const ProcessResult r = Deb({"studio.zcf", "--name", "zurocontrol-filters-lint", "--version", version,
                                     "--maintainer", kMaintainer});
        ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
        // The versions give three different file names, so the packages stay side by side and a
        // single lintian run covers them all.
        debs.push_back(out() + "/zurocontrol-filters-lint_" + version + "_all.deb");
    }
    RunOptions slow;
    slow.timeout_ms = 120000;
    const ProcessResult r = zc::test::Run(debs, slow);
    // With --fail-on none, lintian's findings do not change its exit code. Zero here says that it
    // ran properly; whether it found something is decided by the output, which then also shows the
    // findings.
    ASSERT_EQ(r.exit_code, 0) << Show(r);
    EXPECT_EQ(r.out, "");  // overridden tags are not shown
}

class ZcctlSync : public ZcctlDeb {
protected:
    // Replaces the inherited check for the tools, so the sync tests still run where those are
    // absent.
    void SetUp() override {}  // needs neither dpkg-deb nor md5sum
};

TEST_F(ZcctlSync, InstallsEveryPackageBelowTheFolderAndDropsThoseGone) {
    const std::string folder = Path("filters");
    MakeDirectory(folder + "/a");
    MakeDirectory(folder + "/b");
    const std::string x = Package("filters/a/x.zcf", {"{X1}", "{X2}"});
    // The upper-case extension and the second subdirectory show that sync looks below the folder
    // at depth and matches ".zcf" in either case.
    const std::string y = Package("filters/b/Y.ZCF", {"{Y}"});
    WriteText(folder + "/broken.zcf", "not a zip archive");
    // A link below the folder is not what a package put there.
    const std::string outside = Package("outside.zcf", {"{O}"});
    // The link leads to a valid package, so if sync followed it, {O} would turn up in the
    // catalogue and the counts would be off.
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/link.zcf").c_str()), 0);
    WriteText(folder + "/notes.txt", "not a package");
    // An entry from elsewhere is left alone.
    const std::string elsewhere = Package("elsewhere.zcf", {"{E}"});
    ASSERT_EQ(Zcctl({"install", elsewhere}).exit_code, kExitOk);

    // The folder is given by a relative path here and an absolute one later; the messages name it
    // by its absolute path both times.
    ProcessResult r = Zcctl({"sync", "filters"});
    // One broken package makes the command fail but does not keep the others from being installed,
    // as the entries below show.
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(r.err, "zcctl: sync: " + folder + "/broken.zcf not installed: " +
                         "StatusPackageOpenFailed (30): the filter package could not be opened as a zip archive; "
                         "zcctl check " + folder + "/broken.zcf shows why\n");
    // The three packages are x.zcf, Y.ZCF and broken.zcf; the link and notes.txt do not count. The
    // three entries are {X1}, {X2} and {Y}, while {E} is left out because it came from elsewhere.
    EXPECT_EQ(r.out, "sync " + folder + ": 2 of 3 packages installed, 3 entries from there in the catalogue, "
                     "0 entries of packages gone from there removed\n");
    using Lines = std::vector<std::string>;
    EXPECT_EQ(Entries(), (Lines{"{E} " + elsewhere, "{X1} " + x, "{X2} " + x, "{Y} " + y}));

    // Again: the same catalogue.
    r = Zcctl({"sync", folder});
    // Still a failure, because broken.zcf is still there. What matters is that a second run
    // neither doubles nor drops an entry.
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(Entries(), (Lines{"{E} " + elsewhere, "{X1} " + x, "{X2} " + x, "{Y} " + y}));

    // A package removed from the folder takes its entries with it.
    ASSERT_EQ(unlink(x.c_str()), 0);
    // The broken package goes as well, so that this run can succeed and its exit code says
    // something about the removal.
    ASSERT_EQ(unlink((folder + "/broken.zcf").c_str()), 0);
    r = Zcctl({"sync", folder});
    EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
    // Y.ZCF is the one package left. The two entries removed are {X1} and {X2}, both from x.zcf.
    EXPECT_EQ(r.out, "sync " + folder + ": 1 of 1 package installed, 1 entry from there in the catalogue, "
                     "2 entries of packages gone from there removed\n");
    EXPECT_EQ(Entries(), (Lines{"{E} " + elsewhere, "{Y} " + y}));

    // The last package gone, and the folder with it.
    std::filesystem::remove_all(folder);
    // A folder that does not exist is treated like an empty one and not as an error. Otherwise the
    // entries of the last package removed would stay in the catalogue for good.
    r = Zcctl({"sync", folder});
    EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(r.out, "sync " + folder + ": 0 of 0 packages installed, 0 entries from there in the catalogue, "
                     "1 entry of packages gone from there removed\n");
    // {E} outlasts even the removal of the whole folder, so sync removes entries by where they
    // came from and does not simply clear what it did not find.
    EXPECT_EQ(Entries(), Lines{"{E} " + elsewhere});
}

}  // namespace
}  // namespace zc::test
