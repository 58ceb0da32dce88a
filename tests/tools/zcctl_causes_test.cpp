// SPDX-License-Identifier: MIT
// Where a status has several causes, zcctl names the one it finds by
// looking (the package file, the store's permissions, the stored class),
// and only that one; the status and the exit code stay what they were.
// Permissions are checked as the user the commands run as: root passes
// every check, so as root the commands run as the real user nobody.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "zcctl_fixture.h"

namespace zc::test {
namespace {

const std::string kRegistryError =
    "StatusRegistryError (20): a registry key or value could not be opened, created, read or written, or the "
    "selected filter class is neither 1 nor 2";
const char kMachineSentence[] =
    "the machine catalogue is writable only by root, not by this user: the command needs root (sudo)";

class ZcctlCauses : public ZcctlTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) return;
        passwd* nobody = getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "running as root and there is no user nobody to drop to";
        // nobody makes its user store and its lock files in the store's
        // directory; what the tests take away is then taken from it. Root
        // uses no store in another user's directory: from here on the test
        // looks at the store through zcctl run as nobody.
        ASSERT_EQ(chown(store_.dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        as_user_.uid = nobody->pw_uid;
    }

    ProcessResult AsUser(std::vector<std::string> args) { return Zcctl(std::move(args), as_user_); }
    std::string StoreFile(const std::string& name) const { return store_.dir() + "/" + name; }

private:
    RunOptions as_user_;
};

TEST_F(ZcctlCauses, AnUnopenablePackageGetsTheSystemsReasonAndAnyOtherFileNone) {
    MakeDirectory(Path("folder.zcf"));
    WriteText(Path("locked.zcf"), "PK");
    ASSERT_EQ(chmod(Path("locked.zcf").c_str(), 0), 0);
    WriteText(Path("text.zcf"), "not a zip archive");

    const struct {
        std::string package;
        std::string reason;  // empty: no reason added
    } cases[] = {
        {Path("missing.zcf"), "No such file or directory"},
        {Path("locked.zcf"), "Permission denied"},
        {Path("folder.zcf"), "Is a directory"},
        {Path("text.zcf"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        const ProcessResult r = AsUser({"install", c.package});
        EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
        const std::string status = "zcctl: install " + c.package +
                                   ": StatusPackageOpenFailed (30): the filter package could not be opened as a zip "
                                   "archive";
        EXPECT_EQ(r.err, status + (c.reason.empty() ? "" : "; cannot read " + c.package + ": " + c.reason) + "\n");
    }
}

TEST_F(ZcctlCauses, ChangingAMachineCatalogueThisUserCannotWriteSaysItNeedsRoot) {
    Package("p.zcf", {"{P}"});
    ASSERT_EQ(AsUser({"reg", "set", "machine", kCataloguePath + "\\{Old}", "FilterClass", "--type", "dword", "--data",
                      "2"})
                  .exit_code,
              kExitOk);
    ASSERT_EQ(chmod(StoreFile("machine.db").c_str(), 0444), 0);

    ProcessResult r = AsUser({"install", "p.zcf"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(r.err, "zcctl: install " + Path("p.zcf") + ": " + kRegistryError + "; " +
                         kMachineSentence + "\n");
    // The refusal comes before the package is opened: a missing one is
    // named as well.
    r = AsUser({"install", "missing.zcf"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(r.err, "zcctl: install " + Path("missing.zcf") + ": " + kRegistryError + "; " + kMachineSentence +
                         "; cannot read " + Path("missing.zcf") + ": No such file or directory\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"uninstall", "--all"},
                                                 std::vector<std::string>{"uninstall", "--class", "2"}}) {
        SCOPED_TRACE(args.back());
        r = AsUser(args);
        EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
        EXPECT_EQ(r.err, "zcctl: uninstall: " + kRegistryError +
                             " (0 entries removed, 1 entry left); " + kMachineSentence + "\n");
    }
    EXPECT_EQ(AsUser({"reg", "query", "machine", kCataloguePath}).out,
              "HKEY_LOCAL_MACHINE\\" + kCataloguePath + "\n" + "HKEY_LOCAL_MACHINE\\" + kCataloguePath +
                  "\\{Old}\n");
}

TEST_F(ZcctlCauses, AStoreErrorOnAWritableCatalogueKeepsPointingAtThePackage) {
    // A key name with an empty component, which the store refuses:
    // StatusRegistryError with nothing wrong with the permissions.
    WriteValidPackage(Path("bad.zcf"), {{"d.zuf", "{b\\\\c}\nFilterClass = 2\n"}});
    // Forced past zcctl's own check, which refuses the package first.
    const ProcessResult r = AsUser({"install", "--force", "bad.zcf"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(r.err, "zcctl: install " + Path("bad.zcf") + ": " + kRegistryError +
                         "; zcctl check " + Path("bad.zcf") + " shows the line\n");
}

TEST_F(ZcctlCauses, AClassNeitherOneNorTwoIsNamedUntilItIsSetRight) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string stored_class;  // named in the message; empty: success
    } steps[] = {
        {{"set", "class", "3"}, kExitFailure, "3"},
        {{"set", "rate", "44100"}, kExitFailure, "3"},
        {{"set", "speaker", "HD 600"}, kExitFailure, "3"},
        {{"set", "class", "-7"}, kExitFailure, "-7"},
        {{"set", "room", "4"}, kExitFailure, "-7"},
        {{"set", "class", "1"}, kExitOk, ""},
    };
    for (const auto& s : steps) {
        const std::string command = s.args[0] + " " + s.args[1] + " " + s.args[2];
        SCOPED_TRACE(command);
        const ProcessResult r = AsUser(s.args);
        EXPECT_EQ(r.exit_code, s.exit_code) << Show(r);
        if (s.stored_class.empty()) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.err, "zcctl: " + command + ": " + kRegistryError +
                             "; the stored class is " + s.stored_class +
                             ", neither 1 nor 2, so nothing can be selected until `zcctl set class 1` or `2`\n");
    }
    EXPECT_EQ(AsUser({"get", "room"}).out, "4\n") << "the attribute is stored all the same";
}

TEST_F(ZcctlCauses, AStoreErrorWithAGoodClassNamesNoClass) {
    ASSERT_EQ(AsUser({"set", "room", "2"}).exit_code, kExitOk);
    ASSERT_EQ(chmod(StoreFile("user.db").c_str(), 0444), 0);
    const ProcessResult r = AsUser({"set", "rate", "44100"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(r.err, "zcctl: set rate 44100: " + kRegistryError + "\n");
}

// A store refused because someone else could change it: the status, then
// the file and what is wrong with it.
class ZcctlStoreRefusal : public ZcctlTest {};

TEST_F(ZcctlStoreRefusal, AFailureNamesTheFileAnotherUserCouldChange) {
    namespace fs = std::filesystem;
    const std::string elsewhere = store_.dir() + "/elsewhere";
    const std::string kKeyCreateFailed =
        "starting the library: StatusKeyCreateFailed (101): a registry key could not be created";
    const struct {
        const char* name;
        std::function<void(const std::string& dir)> make;
        std::vector<std::string> args;
        std::string failure;  // the failed step and its status
        std::string file;     // below the store directory
        std::string what;
    } cases[] = {
        {"a linked user store", [&](const std::string& d) {
             fs::remove(d + "/user.db");
             fs::create_symlink(elsewhere + "/user.db", d + "/user.db");
         },
         {"set", "room", "4"}, kKeyCreateFailed, "/user.db", " is a symbolic link; ZuroControl opens no store through a link"},
        {"a linked machine store", [&](const std::string& d) {
             fs::remove(d + "/machine.db");
             fs::create_symlink(elsewhere + "/machine.db", d + "/machine.db");
         },
         {"list"}, "reading the catalogue: ERROR_ACCESS_DENIED (5): access denied", "/machine.db", " is a symbolic link; ZuroControl opens no store through a link"},
        {"a FIFO doorbell", [](const std::string& d) {
             fs::remove(d + "/user.bell");
             ASSERT_EQ(mkfifo((d + "/user.bell").c_str(), 0600), 0);
         },
         {"get", "room"}, kKeyCreateFailed, "/user.bell",
         " is a FIFO, not a regular file; ZuroControl keeps its stores in regular files only"},
        {"a group-writable store directory", [](const std::string& d) { ASSERT_EQ(chmod(d.c_str(), 0770), 0); },
         {"status"},
         "starting the library: StatusHandleCreateFailed (120): the registry mutex or an event could not be created",
         "",
         " may be written by its group or by others (mode 0770); ZuroControl uses no store another user could "
         "change"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        const std::string dir = store_.dir() + "/case-" + std::to_string(index++);
        for (const std::string& d : {elsewhere, dir}) {
            options.env = {{"ZC_REGISTRY_DIR", d}};
            ASSERT_EQ(Zcctl({"set", "room", "1"}, options).exit_code, kExitOk);
            ASSERT_EQ(Zcctl({"list"}, options).exit_code, kExitOk);
        }
        c.make(dir);
        if (HasFatalFailure()) return;
        const ProcessResult r = Zcctl(c.args, options);
        EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
        EXPECT_EQ(r.err, "zcctl: " + c.failure + "; " + dir + c.file + c.what + "\n");
    }
}

}  // namespace
}  // namespace zc::test
