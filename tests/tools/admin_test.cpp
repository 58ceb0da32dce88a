// SPDX-License-Identifier: MIT
// zurocontrol-admin, the helper run as root through pkexec: the only forms
// it takes, each form it refuses, and the copy it installs from. Run as the
// test's user it honours the test's private store; the cases of a run for
// another user (PKEXEC_UID) need root and say so when they skip.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "zcctl_fixture.h"

namespace zc::test {
namespace {

using nlohmann::json;

const std::string kAdmin = ZC_ADMIN_PATH;

RunOptions ForCaller(const std::string& pkexec_uid, const std::string& cwd = "") {
    RunOptions options;
    options.env = {{"PKEXEC_UID", pkexec_uid}};
    options.cwd = cwd;
    return options;
}

class Admin : public ZcctlTest {
protected:
    ProcessResult Helper(std::vector<std::string> args, RunOptions options = {}) {
        args.insert(args.begin(), kAdmin);
        if (options.cwd.empty()) options.cwd = work();
        options.timeout_ms = 20000;  // a FIFO must not make it wait
        return zc::test::Run(args, options);
    }

    // Key and ZCFPath of every catalogue entry, in order.
    std::vector<std::pair<std::string, std::string>> Catalogue() {
        const ProcessResult r = Zcctl({"list", "--json"});
        EXPECT_EQ(r.exit_code, kExitOk) << Show(r);
        std::vector<std::pair<std::string, std::string>> entries;
        const json document = JsonOf(r);
        for (const json& e : document["entries"])
            entries.emplace_back(e["key"], e["values"].value("ZCFPath", std::string()));
        return entries;
    }

    std::string Copies() const { return store_.dir() + "/packages"; }

    // Every name in the copies' directory, hidden ones included.
    std::vector<std::string> CopyNames() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(Copies(), ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Admin, RefusesEveryOtherFormAndChangesNothing) {
    Package("good.zcf", {"{G}"});
    MakeDirectory(Path("folder.zcf"));
    ASSERT_EQ(symlink(Path("good.zcf").c_str(), Path("link.zcf").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo.zcf").c_str(), 0600), 0);
    WriteText(Path("archive.zip"), "PK");
    WriteText(Path("text.zcf"), "not a zip archive");
    PackageBuilder().Add("d.zuf", "{V}\nA=1\n").Write(Path("unversioned.zcf"));
    // Long enough with its directory to pass the library's 259 bytes.
    const std::string long_name = Path(std::string(256 - work().size(), 'x') + ".zcf");

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;  // part of the one line on stderr
    };
    const Case cases[] = {
        {{}, kExitUsage, "usage: zurocontrol-admin install"},
        {{"frobnicate"}, kExitUsage, "unknown command \"frobnicate\""},
        {{"uninstall", Path("good.zcf")}, kExitUsage, "unknown command \"uninstall\""},
        {{"--help"}, kExitUsage, "unknown command \"--help\""},
        {{"install"}, kExitUsage, "install takes one package path"},
        {{"install", Path("good.zcf"), Path("good.zcf")}, kExitUsage, "install takes one package path"},
        {{"install", "--force", Path("good.zcf")}, kExitUsage, "install takes one package path"},
        {{"uninstall-all", "--class", "2"}, kExitUsage, "uninstall-all takes no arguments"},
        {{"install", "good.zcf"}, kExitUsage, "absolute path, not \"good.zcf\""},
        {{"install", ""}, kExitUsage, "absolute path, not \"\""},
        {{"install", work() + "/../work/good.zcf"}, kExitUsage, "is not a plain absolute path"},
        {{"install", work() + "/./good.zcf"}, kExitUsage, "is not a plain absolute path"},
        {{"install", work() + "//good.zcf"}, kExitUsage, "is not a plain absolute path"},
        {{"install", Path("archive.zip")}, kExitUsage, "its name must end in \".zcf\""},
        {{"install", Path(".zcf")}, kExitUsage, "its name must end in \".zcf\""},
        {{"install", Path(".hidden.zcf")}, kExitUsage, "is a hidden file"},
        {{"install", "/dev/null"}, kExitUsage, "its name must end in \".zcf\""},
        {{"install", long_name}, kExitUsage, "the package path is 261 bytes long; at most 259"},
        {{"install", Path("a\nb.zcf")}, kExitUsage, "holds a control character"},
        {{"install", Path("missing.zcf")}, kExitFailure, Path("missing.zcf") + " does not exist"},
        {{"install", Path("folder.zcf")}, kExitFailure, Path("folder.zcf") + " is a directory"},
        {{"install", Path("link.zcf")}, kExitFailure, Path("link.zcf") + " is a symbolic link"},
        {{"install", Path("fifo.zcf")}, kExitFailure, Path("fifo.zcf") + " is not a regular file"},
        {{"install", Path("text.zcf")}, kExitFailure, "install " + Path("text.zcf") + ": StatusPackageOpenFailed (30): "},
        {{"install", Path("unversioned.zcf")}, kExitFailure,
         "install " + Path("unversioned.zcf") + ": StatusPackageVersionMismatch (33): "},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Helper(c.args);
        SCOPED_TRACE(c.says);
        EXPECT_EQ(r.exit_code, c.exit_code) << Show(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zurocontrol-admin: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    EXPECT_TRUE(Catalogue().empty());
    // A package that installed nothing leaves no copy behind.
    EXPECT_TRUE(CopyNames().empty()) << testing::PrintToString(CopyNames());
}

TEST_F(Admin, InstallsACopyThatTheCallersFileNoLongerReaches) {
    Package("studio.ZCF", {"{A}", "{B}"});
    // A start must not scan the caller's directory: this one stays out.
    Package("bystander.zcf", {"{Z}"});

    ProcessResult r = Helper({"install", Path("studio.ZCF")});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    const std::string copy = Copies() + "/studio.ZCF";
    EXPECT_EQ(r.out, "installed the filters of " + Path("studio.ZCF") + " for every user, from its copy " + copy + "\n");
    EXPECT_EQ(r.err, "");
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Catalogue(), (Entries{{"{A}", copy}, {"{B}", copy}}));
    EXPECT_EQ(ReadText(copy), ReadText(Path("studio.ZCF")));
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(Copies().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // The caller's file changing afterwards changes nothing installed.
    WriteText(Path("studio.ZCF"), "not a zip archive");
    EXPECT_EQ(ReadText(copy).substr(0, 2), "PK");
    EXPECT_EQ(Catalogue(), (Entries{{"{A}", copy}, {"{B}", copy}}));

    // Installing a broken file of the same name keeps the earlier copy.
    r = Helper({"install", Path("studio.ZCF")});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(ReadText(copy).substr(0, 2), "PK");
    EXPECT_EQ(CopyNames(), std::vector<std::string>{"studio.ZCF"});

    // A new version of it replaces the copy and its entries.
    Package("studio.ZCF", {"{A}", "{C}"});
    r = Helper({"install", Path("studio.ZCF")});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(ReadText(copy), ReadText(Path("studio.ZCF")));
    EXPECT_EQ(CopyNames(), std::vector<std::string>{"studio.ZCF"});
    const Entries entries = Catalogue();
    EXPECT_NE(std::find(entries.begin(), entries.end(), std::pair<std::string, std::string>{"{C}", copy}),
              entries.end());

    r = Helper({"uninstall-all"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(r.out, "removed every installed filter for every user, and 1 package copy\n");
    EXPECT_TRUE(Catalogue().empty());
    EXPECT_TRUE(CopyNames().empty());
}

TEST_F(Admin, RefusesCopiesInADirectoryOthersMayWrite) {
    Package("a.zcf", {"{A}"});
    MakeDirectory(Copies());
    ASSERT_EQ(chmod(Copies().c_str(), 0777), 0);
    const ProcessResult r = Helper({"install", Path("a.zcf")});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(r.err, "zurocontrol-admin: " + Copies() + " may be written by others than its owner\n");
    EXPECT_TRUE(Catalogue().empty());
}

// Run for another user, as pkexec runs it: it opens the package as that
// user, and takes nothing from the environment.
class AdminForAnotherUser : public Admin {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    }
};

TEST_F(AdminForAnotherUser, OpensThePackageWithTheCallersRights) {
    // Root's own file in a directory only root enters: the caller, nobody,
    // may not read it, so neither may the helper acting for them.
    const std::string secret = MakeDirectory(Path("secret"));
    ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
    Package("secret/a.zcf", {"{A}"});
    const ProcessResult r = Helper({"install", Path("secret/a.zcf")}, ForCaller("65534"));
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(r.err, "zurocontrol-admin: cannot open " + Path("secret/a.zcf") + ": Permission denied\n");
    EXPECT_TRUE(CopyNames().empty());

    struct Case {
        const char* uid;
        std::string says;
    };
    const Case cases[] = {{"-1", "PKEXEC_UID is not a user ID: \"-1\""},
                          {"12x", "PKEXEC_UID is not a user ID: \"12x\""},
                          {"4294967295", "PKEXEC_UID is not a user ID: \"4294967295\""}};
    for (const Case& c : cases) {
        const ProcessResult bad = Helper({"install", Path("secret/a.zcf")}, ForCaller(c.uid));
        EXPECT_EQ(bad.exit_code, kExitFailure) << Show(bad);
        EXPECT_EQ(bad.err, "zurocontrol-admin: " + c.says + "\n");
    }
}

TEST_F(AdminForAnotherUser, IgnoresAStoreNamedInTheEnvironment) {
    // The machine's own store, in a mount namespace of its own so that the
    // test writes nothing of this machine's.
    if (system("/usr/bin/unshare --mount true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare --mount is not allowed here";
    Package("a.zcf", {"{A}"});
    const ProcessResult r = zc::test::Run(
        {"/usr/bin/unshare", "--mount", "sh", "-c",
         "mount -t tmpfs none /var/lib && mount -t tmpfs none /root && exec \"$0\" \"$@\"", kAdmin, "install",
         Path("a.zcf")},
        ForCaller("0", work()));
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(r.out, "installed the filters of " + Path("a.zcf") +
                         " for every user, from its copy /var/lib/zurocontrol/packages/a.zcf\n");
    EXPECT_TRUE(Catalogue().empty());  // the private store the environment named
    EXPECT_TRUE(CopyNames().empty());
}

}  // namespace
}  // namespace zc::test
