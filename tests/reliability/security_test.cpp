// SPDX-License-Identifier: MIT
// The store's files and who may change what, end to end through the exports:
// - with the default locations, the machine root is made 0755 with files
//   0644, owned by the administrator who made it, and each user's root 0700
//   with files 0600, whatever the umask; the lock files lie in the user's
//   private directory. So as not to touch this machine's own machine root,
//   that runs in a private mount namespace with a fresh tmpfs over /var/lib
//   (skipped, and said so, where one cannot be made);
// - a real unprivileged user (nobody, entered by a forked child) starts the
//   library, gets 20 from every catalogue export and changes nothing in the
//   catalogue, but reads it, selects an installed filter and has it
//   delivered;
// - given to another user, the machine root is refused to the next
//   administrator's process, which says why;
// - a lock file is never made in a world-writable directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/catalogue_dump.h"
#include "catalogue/catalogue_store.h"
#include "reliability.h"
#include "support/package_builder.h"
#include "support/registry_util.h"
#include "zurocontrol.h"

extern char** environ;

namespace zc::test::reliability {
namespace {

namespace fs = std::filesystem;

constexpr char kMachineRoot[] = "/var/lib/zurocontrol";
constexpr char kFilterData[] = "the filter's own bytes";
constexpr char kFilterKey[] = "{5EC0}";

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
    return text;
}

// "file <label> <name> <mode> <owner>" for a directory and everything in it.
void ReportTree(const std::string& label, const std::string& directory) {
    struct stat st {};
    if (lstat(directory.c_str(), &st) != 0) {
        Report("missing " + label);
        return;
    }
    Report("file " + label + " . " + Octal(st.st_mode) + " " + std::to_string(st.st_uid));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        Report("file " + label + " " + entry.path().filename().string() + " " + Octal(st.st_mode) + " " +
               std::to_string(st.st_uid));
    }
}

// ---- The unprivileged user ----------------------------------------------------------

// The watcher thread delivers too, after each of the setters' changes.
std::mutex g_delivered_mutex;
std::vector<unsigned char> g_delivered;
int32_t g_delivered_source = -1;

int32_t ZC_CALL Keep(int32_t source, const unsigned char* data, int32_t, int32_t) {
    std::lock_guard lock(g_delivered_mutex);
    g_delivered_source = source;
    // The length is not passed; the test's filter data ends with its text.
    if (data) g_delivered.assign(data, data + sizeof kFilterData - 1);
    return 0;
}

// Runs as nobody: reports what each call returned.
int UnprivilegedUser(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    const std::string& package = args[0];
    Report("uid " + std::to_string(geteuid()));
    Report("init " + std::to_string(ZCInitialise()));
    Report("install " + std::to_string(InstallFilters(package.c_str(), nullptr, 1)));
    Report("uninstall " + std::to_string(UninstallFilters()));
    Report("uninstall-class " + std::to_string(UninstallFiltersByClass(2)));
    // What the catalogue offers is enough to select and receive a filter.
    FilterSetSampleRate(48000);
    FilterSetSpkModel("Studio");
    FilterSetEffectID(3);
    Report("select " + std::to_string(FilterSetClass(2)));
    int32_t valid = 0;
    const int32_t validity = FilterIsValid(&valid);
    Report("valid " + std::to_string(validity) + " " + std::to_string(valid));
    THRegisterLoadFilter(Keep);
    const int32_t request = THRequestCurrentFilter();
    {
        std::lock_guard lock(g_delivered_mutex);
        Report("request " + std::to_string(request) + " " + std::to_string(g_delivered_source) + " " +
               std::string(g_delivered.begin(), g_delivered.end()));
    }
    Report("stop " + std::to_string(ZCUninitialise()));
    return 0;
}

const bool user_registered = RegisterRole("unprivileged-user", UnprivilegedUser);

// Starts this program as nobody, role unprivileged-user, and relays its
// lines prefixed with "user ". Reports "skip <why>" when it cannot.
void RunUnprivilegedUser(const std::string& package, const std::string& home) {
    passwd* nobody = getpwnam("nobody");
    if (!nobody) {
        Report("skip there is no user nobody");
        return;
    }
    if (chown(home.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        Report("skip cannot give the home directory to nobody");
        return;
    }
    // The runner opens the program while still root: the build tree need not
    // be reachable by nobody, only the program file itself executable.
    Peer::Options options;
    options.clean_env = true;
    options.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}};
    options.cwd = home;
    options.uid = nobody->pw_uid;
    Peer user(SelfPath(), {"--zc-role=unprivileged-user", package}, options);
    user.CloseInput();
    bool said_anything = false;
    while (const std::optional<std::string> line = user.ReadLine(std::chrono::seconds(60))) {
        Report("user " + *line);
        said_anything = true;
    }
    const Peer::Exit exit = user.Wait();
    const int code = exit.exited ? exit.code : 128 + exit.signal;
    // Where this system does not let nobody become nobody or run this
    // program, there is nothing to test, and the test says so.
    if (!said_anything && code == 125) Report("skip cannot become nobody");
    if (!said_anything && code == 126) Report("skip nobody may not run this program");
    Report("user exit " + std::to_string(code));
}

// ---- The administrator, in a mount namespace of its own -------------------------------

// Arguments: umask (octal), package, the administrator's home, nobody's home.
int PrivateVarLib(const std::vector<std::string>& args) {
    if (args.size() != 4) return 2;
    if (unshare(CLONE_NEWNS) != 0) {
        Report(std::string("skip no mount namespace: ") + std::strerror(errno));
        return 0;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("zc-test", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        Report(std::string("skip no private tmpfs over /var/lib: ") + std::strerror(errno));
        return 0;
    }
    if (fs::exists(kMachineRoot)) {
        Report("skip the private /var/lib is not empty");
        return 0;
    }
    umask(static_cast<mode_t>(std::stoul(args[0], nullptr, 8)));
    const std::string& package = args[1];
    const std::string& admin_home = args[2];
    const std::string& user_home = args[3];

    // The administrator's first start makes the machine root; an install and
    // an entry whose package is gone give the catalogue something to lose.
    Report("admin-init " + std::to_string(ZCInitialise()));
    Report("admin-install " + std::to_string(InstallFilters(package.c_str(), nullptr, 1)));
    PutValue(RootLocalMachine(), std::string(kCatalogueKeyPath) + "\\{gone}", "ZCFPath", Sz(package + ".gone"));
    PutValue(RootLocalMachine(), std::string(kCatalogueKeyPath) + "\\{gone}", "FilePath", Sz("g.bin"));
    Report("admin-stop " + std::to_string(ZCUninitialise()));
    const std::string before = DumpCatalogue();
    Report("catalogue-entries " + std::to_string(SubkeyNames(RootLocalMachine(), kCatalogueKeyPath).size()));

    RunUnprivilegedUser(package, user_home);

    Report(std::string("catalogue-unchanged ") + (DumpCatalogue() == before ? "yes" : "no:\n" + DumpCatalogue()));
    ReportTree("machine", kMachineRoot);
    ReportTree("admin", admin_home + "/.local/state/zurocontrol");
    ReportTree("user", user_home + "/.local/state/zurocontrol");

    // Given to another user, the machine root could be rewritten by that
    // user for every user's engine: the next administrator's process
    // refuses it.
    if (chown(kMachineRoot, 65534, 65534) != 0) return 3;
    auto admin = StartRole("install-once", {package});
    while (const std::optional<std::string> line = admin->ReadLine(std::chrono::seconds(60))) Report("given " + *line);
    admin->Wait();
    return 0;
}

// Starts the library, installs the package and reports both statuses and
// what the host says of the machine store.
int InstallOnce(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    Report("init " + std::to_string(ZCInitialise()));
    Report("install " + std::to_string(InstallFilters(args[0].c_str(), nullptr, 1)));
    char refusal[512] = "";
    host().DescribeStoreFailure(RootLocalMachine(), sizeof refusal, refusal);
    Report(std::string("refusal ") + refusal);
    ZCUninitialise();
    return 0;
}

const bool install_registered = RegisterRole("install-once", InstallOnce);

const bool admin_registered = RegisterRole("private-var-lib", PrivateVarLib);

// ---- The tests -------------------------------------------------------------------------

class Security : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(user_registered && admin_registered && install_registered);
        std::string pattern = (fs::temp_directory_path() / "zc-security-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Everyone may reach the package, as an installed package must be.
        chmod(dir_.c_str(), 0755);
        // The helpers start the library where they are started.
        cwd_.emplace(dir_ + "/cwd");
        MakeDirectory(dir_ + "/packages");
        chmod((dir_ + "/packages").c_str(), 0755);
        package_ = WriteValidPackage(dir_ + "/packages/p.zcf",
                                     {{"p.zuf", std::string(kFilterKey) +
                                                    "\nFilterClass=2\nSampleRate=48000\nSpeakerModel=\"Studio\"\n"
                                                    "EffectID=3\nFilePath=\"f.bin\"\n"}},
                                     {{"f.bin", kFilterData}});
        chmod(package_.c_str(), 0644);
    }
    void TearDown() override {
        cwd_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The lines of a helper, split into words, until it ends.
    static std::vector<std::vector<std::string>> Lines(Peer& helper) {
        std::vector<std::vector<std::string>> lines;
        while (std::optional<std::string> line = helper.ReadLine(std::chrono::seconds(60))) {
            std::istringstream in(*line);
            std::vector<std::string> words;
            for (std::string w; in >> w;) words.push_back(w);
            if (!words.empty()) lines.push_back(words);
        }
        return lines;
    }

    std::string dir_;
    std::string package_;
    std::optional<ScopedWorkingDirectory> cwd_;
};

TEST_F(Security, DefaultRootsGetTheirModesAndAnUnprivilegedUserCannotChangeTheCatalogue) {
    if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace and another user need root";
    for (const char* mask : {"0", "077"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        const std::string admin_home = MakeDirectory(dir_ + "/admin-" + mask);
        const std::string user_home = MakeDirectory(dir_ + "/user-" + mask);
        auto helper = StartRole("private-var-lib", {mask, package_, admin_home, user_home},
                                {{"ZC_REGISTRY_DIR", ""}, {"XDG_STATE_HOME", ""}, {"HOME", admin_home}});
        const auto lines = Lines(*helper);
        const Peer::Exit exit = helper->Wait(std::chrono::seconds(60));
        ASSERT_TRUE(exit.exited && exit.code == 0) << "code " << exit.code << " signal " << exit.signal;

        std::map<std::string, std::string> said;  // first word(s) -> the rest
        std::map<std::string, std::vector<std::vector<std::string>>> files;
        for (const auto& words : lines) {
            if (words[0] == "skip") {
                std::string why;
                for (size_t i = 1; i < words.size(); ++i) why += words[i] + " ";
                GTEST_SKIP() << why;
            }
            if (words[0] == "file" && words.size() == 5) {
                files[words[1]].push_back(words);
                continue;
            }
            const bool two_words = (words[0] == "user" || words[0] == "given") && words.size() > 1;
            std::string key = two_words ? words[0] + " " + words[1] : words[0], rest;
            for (size_t i = two_words ? 2 : 1; i < words.size(); ++i) rest += (rest.empty() ? "" : " ") + words[i];
            said[key] = rest;
        }

        // The administrator's session.
        EXPECT_EQ(said["admin-init"], "0");
        EXPECT_EQ(said["admin-install"], "0");
        EXPECT_EQ(said["admin-stop"], "0");
        EXPECT_EQ(said["catalogue-entries"], "2");

        // The unprivileged user's session.
        passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        EXPECT_EQ(said["user uid"], std::to_string(nobody->pw_uid));
        EXPECT_EQ(said["user init"], "0") << "a start without write access to the machine root must succeed";
        EXPECT_EQ(said["user install"], "20");
        EXPECT_EQ(said["user uninstall"], "20");
        EXPECT_EQ(said["user uninstall-class"], "20");
        EXPECT_EQ(said["user select"], "0") << "the installed filter is selected";
        EXPECT_EQ(said["user valid"], "0 1");
        EXPECT_EQ(said["user request"], "0 2 " + std::string(kFilterData));
        EXPECT_EQ(said["user stop"], "0");
        EXPECT_EQ(said["user exit"], "0");
        EXPECT_EQ(said["catalogue-unchanged"], "yes") << "not even the audit of the user's start removed {gone}";

        // The machine root given to nobody.
        const passwd* named = getpwuid(65534);
        EXPECT_EQ(said["given install"], "20");
        EXPECT_EQ(said["given refusal"], std::string(kMachineRoot) + " belongs to user 65534" +
                                             (named ? std::string(" (") + named->pw_name + ")" : "") +
                                             ", not to root; the machine store every user reads must be root's");

        // The files: each root's directory and everything in it.
        struct Rule {
            const char* label;
            const char* directory_mode;
            const char* file_mode;
            uid_t owner;
        };
        for (const Rule& rule : {Rule{"machine", "755", "644", 0}, Rule{"admin", "700", "600", 0},
                                 Rule{"user", "700", "600", nobody->pw_uid}}) {
            SCOPED_TRACE(rule.label);
            EXPECT_EQ(said.count(std::string("missing")), 0u) << said["missing"];
            ASSERT_FALSE(files[rule.label].empty()) << "no " << rule.label << " root was made";
            bool has_database = false, has_lock = false;
            for (const auto& f : files[rule.label]) {
                const std::string& name = f[2];
                EXPECT_EQ(f[3], name == "." ? rule.directory_mode : rule.file_mode) << name;
                EXPECT_EQ(f[4], std::to_string(rule.owner)) << name;
                has_database |= name.size() > 3 && name.substr(name.size() - 3) == ".db";
                has_lock |= name.size() > 5 && name.substr(name.size() - 5) == ".lock";
            }
            EXPECT_TRUE(has_database);
            // The locks lie in each user's private directory, never in the
            // machine root that every user can read.
            EXPECT_EQ(has_lock, std::string(rule.label) != "machine");
        }
    }
}

// Starts the library and reports its status; stops it.
int StartOnce(const std::vector<std::string>& args) {
    if (args.size() != 1 || chdir(args[0].c_str()) != 0) return 2;
    const int32_t status = ZCInitialise();
    Report("init " + std::to_string(status));
    if (status == StatusOk) ZCUninitialise();
    return 0;
}

const bool start_registered = RegisterRole("start-once", StartOnce);

// ZC_REGISTRY_DIR put the lock files into the directory it names. Named
// after a shared, world-writable one, anybody could make the lock file first
// and hold it for ever, or make it a link; the library must rather refuse
// to start there.
TEST_F(Security, NoLockFileInAWorldWritableDirectory) {
    ASSERT_TRUE(start_registered);
    const std::string work = MakeDirectory(dir_ + "/work");
    for (mode_t mode : {01777, 0777, 0757}) {
        SCOPED_TRACE("directory mode " + Octal(mode));
        const std::string shared = MakeDirectory(dir_ + "/shared-" + Octal(mode));
        ASSERT_EQ(chmod(shared.c_str(), mode), 0);
        auto helper = StartRole("start-once", {work}, {{"ZC_REGISTRY_DIR", shared}});
        const std::optional<std::string> line = helper->ReadLine(std::chrono::seconds(60));
        ASSERT_TRUE(line);
        helper->Wait(std::chrono::seconds(60));
        for (const auto& entry : fs::directory_iterator(shared))
            EXPECT_NE(entry.path().extension(), ".lock") << *line << ": " << entry.path().filename();
        EXPECT_NE(*line, "init 0") << "the library started with its registry mutex in a world-writable directory";
    }
    // A private one is used as it is.
    const std::string own = MakeDirectory(dir_ + "/own");
    ASSERT_EQ(chmod(own.c_str(), 0700), 0);
    auto helper = StartRole("start-once", {work}, {{"ZC_REGISTRY_DIR", own}});
    EXPECT_TRUE(helper->Expect("init 0", std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(own + "/ZCRegMutex.lock"));
}

}  // namespace
}  // namespace zc::test::reliability
