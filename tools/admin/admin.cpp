// SPDX-License-Identifier: MIT
// zurocontrol-admin: the one program polkit lets a desktop user run as root
// to change the machine catalogue. It does exactly two things:
//
//   zurocontrol-admin install /ABSOLUTE/PATH/NAME.zcf
//   zurocontrol-admin uninstall-all
//
// and nothing the caller says can widen that: no options, no environment.
// The package is opened once, with the caller's own identity (so root reads
// nothing the caller could not), and copied through that descriptor into a
// directory only root writes; the copy is what gets installed and what the
// catalogue records, so swapping or editing the caller's file afterwards
// changes nothing the other users play.
//
// Exit codes as zcctl's: 0 done, 1 refused or failed, 2 the command line is
// wrong. One line on stdout when done, one on stderr otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zurocontrol.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The library records a package by its full path in 260 bytes.
constexpr size_t kMaxPath = 259;
// Far above any filter package; bounds what a caller can make root write.
constexpr off_t kMaxPackageBytes = off_t{256} << 20;

// Where root keeps the copies, beside the machine store.
constexpr const char* kMachineStore = "/var/lib/zurocontrol";

const char* const kUsage =
    "usage: zurocontrol-admin install /ABSOLUTE/PATH/NAME.zcf | zurocontrol-admin uninstall-all";

class Refusal {
public:
    Refusal(std::string message, int code) : message_(std::move(message)), code_(code) {}
    const std::string& message() const { return message_; }
    int code() const { return code_; }

private:
    std::string message_;
    int code_;
};

[[noreturn]] void Refuse(const std::string& message, int code = kExitFailure) { throw Refusal(message, code); }

[[noreturn]] void RefuseErrno(const std::string& what) { Refuse(what + ": " + std::strerror(errno)); }

// An argument as a message may show it: quoted, on one line.
std::string Quote(std::string_view text) {
    std::string quoted = "\"";
    for (unsigned char c : text.substr(0, 300)) quoted += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    return quoted + (text.size() > 300 ? "...\"" : "\"");
}

std::string DescribeStatus(int32_t status) {
    switch (status) {
#define ZC_STATUS_TEXT(code, name, sentence) \
    case code:                               \
        return #name " (" #code "): " sentence;
        ZC_STATUS_LIST(ZC_STATUS_TEXT)
#undef ZC_STATUS_TEXT
    }
    return "Status? (" + std::to_string(status) + ")";
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Who asked, and whether this process runs with more rights than they have.
struct Caller {
    bool privileged = false;
    uid_t uid = 0;
};

Caller IdentifyCaller() {
    Caller caller;
    caller.uid = getuid();
    const char* pkexec_uid = std::getenv("PKEXEC_UID");
    caller.privileged = pkexec_uid != nullptr || getuid() != geteuid() || getgid() != getegid();
    if (pkexec_uid) {
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = std::strtoul(pkexec_uid, &end, 10);
        if (errno || end == pkexec_uid || *end || pkexec_uid[0] < '0' || pkexec_uid[0] > '9' ||
            uid > static_cast<unsigned long>(static_cast<uid_t>(-2)))
            Refuse("PKEXEC_UID is not a user ID: " + Quote(pkexec_uid));
        caller.uid = static_cast<uid_t>(uid);
    }
    return caller;
}

// Nothing of the caller's environment reaches the library when it runs for
// them as root; run by a user as themselves, a private store
// (ZC_REGISTRY_DIR) is theirs to name.
std::string SettleEnvironment(const Caller& caller) {
    std::string store;
    if (!caller.privileged) {
        if (const char* dir = std::getenv("ZC_REGISTRY_DIR"); dir && *dir) store = dir;
    }
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    if (!store.empty()) setenv("ZC_REGISTRY_DIR", store.c_str(), 1);
    return store.empty() ? kMachineStore : store;
}

bool EndsWithZcf(std::string_view name) {
    if (name.size() < 4) return false;
    std::string_view tail = name.substr(name.size() - 4);
    static const char zcf[] = ".zcf";
    for (size_t i = 0; i < 4; ++i)
        if ((tail[i] | (tail[i] >= 'A' && tail[i] <= 'Z' ? 0x20 : 0)) != zcf[i]) return false;
    return true;
}

// The path as the command line gives it, before anything opens it.
void CheckPackagePath(const std::string& path) {
    if (path.empty() || path[0] != '/')
        Refuse("the package must be named by an absolute path, not " + Quote(path), kExitUsage);
    if (path.size() > kMaxPath)
        Refuse("the package path is " + std::to_string(path.size()) + " bytes long; at most " +
                   std::to_string(kMaxPath) + " are accepted",
               kExitUsage);
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) Refuse("the package path holds a control character", kExitUsage);
    size_t start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string_view part(path.data() + start, slash - start);
        if (part.empty() || part == "." || part == "..")
            Refuse(path + " is not a plain absolute path (no empty, \".\" or \"..\" parts)", kExitUsage);
        start = slash + 1;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!EndsWithZcf(name) || name.size() == 4)
        Refuse(path + " is not a filter package: its name must end in \".zcf\"", kExitUsage);
    if (name[0] == '.') Refuse(path + " is a hidden file; name the package without a leading dot", kExitUsage);
}

// Runs open() with the caller's user and groups when this process has more.
class CallerIdentity {
public:
    explicit CallerIdentity(const Caller& caller) {
        if (!caller.privileged || caller.uid == geteuid()) return;
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(caller.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            Refuse("user " + std::to_string(caller.uid) + " is not known to this system");
        int count = 64;
        std::vector<gid_t> groups(count);
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            groups.resize(count);
            if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
                Refuse("cannot read the groups of user " + std::to_string(caller.uid));
        }
        groups.resize(count);
        saved_groups_.resize(getgroups(0, nullptr));
        if (getgroups(static_cast<int>(saved_groups_.size()), saved_groups_.data()) < 0)
            RefuseErrno("cannot read this process's groups");
        saved_gid_ = getegid();
        switched_ = true;
        try {
            if (setgroups(groups.size(), groups.data()) != 0) RefuseErrno("cannot take the caller's groups");
            if (setegid(found->pw_gid) != 0) RefuseErrno("cannot take the caller's group");
            if (seteuid(caller.uid) != 0) RefuseErrno("cannot take the caller's user");
        } catch (...) {
            Restore();
            throw;
        }
    }
    ~CallerIdentity() { Restore(); }
    CallerIdentity(const CallerIdentity&) = delete;
    CallerIdentity& operator=(const CallerIdentity&) = delete;

private:
    void Restore() {
        if (!switched_) return;
        switched_ = false;
        // Failing to become root again leaves this process with less, never
        // more: abort rather than go on as a mixture.
        const int saved_errno = errno;
        if (seteuid(0) != 0 || setegid(saved_gid_) != 0 ||
            setgroups(saved_groups_.size(), saved_groups_.data()) != 0)
            std::abort();
        errno = saved_errno;
    }

    bool switched_ = false;
    gid_t saved_gid_ = 0;
    std::vector<gid_t> saved_groups_;
};

// The caller's package, opened once, as the caller, without following a
// link and without blocking on a FIFO or a device.
int OpenPackage(const Caller& caller, const std::string& path) {
    int fd;
    {
        CallerIdentity as_caller(caller);
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == ELOOP) Refuse(path + " is a symbolic link; name the package file itself");
        if (errno == ENOENT) Refuse(path + " does not exist");
        RefuseErrno("cannot open " + path);
    }
    Fd held(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) RefuseErrno("cannot read the status of " + path);
    if (S_ISDIR(st.st_mode)) Refuse(path + " is a directory, not a filter package");
    if (!S_ISREG(st.st_mode)) Refuse(path + " is not a regular file");
    if (st.st_size > kMaxPackageBytes)
        Refuse(path + " is " + std::to_string(st.st_size) + " bytes; packages of more than " +
               std::to_string(kMaxPackageBytes >> 20) + " MiB are not accepted");
    // Blocking reads from here on: it is a regular file.
    if (fcntl(fd, F_SETFL, 0) != 0) RefuseErrno("cannot read " + path);
    return held.release();
}

// A directory this process's user owns and no one else may write; made
// when missing.
void OwnDirectory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) RefuseErrno("cannot create " + dir);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) RefuseErrno("cannot read the status of " + dir);
    if (!S_ISDIR(st.st_mode)) Refuse(dir + " is not a directory");
    if (st.st_uid != geteuid()) Refuse(dir + " belongs to user " + std::to_string(st.st_uid) + ", not to this one");
    if (st.st_mode & 022) Refuse(dir + " may be written by others than its owner");
}

// The directory of the copies, read by everyone, beside the store.
std::string CopiesDirectory(const std::string& store) {
    OwnDirectory(store);
    OwnDirectory(store + "/packages");
    return store + "/packages";
}

void WriteAll(int fd, const char* data, size_t size, const std::string& what) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) RefuseErrno("cannot write " + what);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The opened package copied to DIR/NAME, replacing an earlier copy of that
// name in one step (a reader sees the old package or the new one); the
// earlier copy is kept aside until the install has taken the new one.
class Copy {
public:
    Copy(int source, const std::string& path, const std::string& dir) {
        const std::string name = path.substr(path.rfind('/') + 1);
        target_ = dir + "/" + name;
        if (target_.size() > kMaxPath)
            Refuse("the copy's path " + target_ + " would be longer than " + std::to_string(kMaxPath) +
                   " bytes; give the package a shorter name");
        std::string temporary = dir + "/.incoming-XXXXXX";
        Fd out(mkostemp(temporary.data(), O_CLOEXEC));
        if (out.get() < 0) RefuseErrno("cannot create a file in " + dir);
        try {
            if (fchmod(out.get(), 0644) != 0) RefuseErrno("cannot set the mode of " + temporary);
            std::vector<char> buffer(1 << 16);
            off_t total = 0;
            for (;;) {
                const ssize_t n = ::read(source, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) RefuseErrno("cannot read " + path);
                if (n == 0) break;
                total += n;
                // The file may grow after it was measured.
                if (total > kMaxPackageBytes) Refuse(path + " grew past the size accepted while it was copied");
                WriteAll(out.get(), buffer.data(), static_cast<size_t>(n), temporary);
            }
            if (fsync(out.get()) != 0) RefuseErrno("cannot write " + temporary);
            previous_ = dir + "/.previous-" + name;
            ::unlink(previous_.c_str());
            if (::link(target_.c_str(), previous_.c_str()) != 0) {
                if (errno != ENOENT) RefuseErrno("cannot keep the earlier copy " + target_);
                previous_.clear();
            }
            if (::rename(temporary.c_str(), target_.c_str()) != 0) RefuseErrno("cannot create " + target_);
        } catch (...) {
            ::unlink(temporary.c_str());
            if (!previous_.empty()) ::unlink(previous_.c_str());
            throw;
        }
    }
    ~Copy() {
        if (!previous_.empty()) ::unlink(previous_.c_str());
    }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    const std::string& path() const { return target_; }
    // For an install that wrote nothing from the new copy: the earlier one
    // is back, or there is none.
    void Undo() {
        if (previous_.empty()) {
            ::unlink(target_.c_str());
        } else if (::rename(previous_.c_str(), target_.c_str()) == 0) {
            previous_.clear();
        }
    }

private:
    std::string target_;
    std::string previous_;
};

class Library {
public:
    Library() {
        // A start installs what it finds in the current directory and its
        // "Filters": here only root puts anything.
        if (::chdir("/") != 0) RefuseErrno("cannot enter /");
        const int32_t status = ZCInitialise();
        if (status != StatusOk) Refuse("starting the library: " + DescribeStatus(status));
    }
    ~Library() { ZCUninitialise(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

int Install(const Caller& caller, const std::string& store, const std::string& path) {
    Fd source(OpenPackage(caller, path));
    Copy copy(source.get(), path, CopiesDirectory(store));
    Library library;
    const int32_t status = InstallFilters(copy.path().c_str(), nullptr, 1);
    if (status != StatusOk) {
        // A package that does not open or has the wrong version installs
        // nothing; any other failure may have written entries before it.
        if (status == StatusPackageOpenFailed || status == StatusPackageVersionMismatch) copy.Undo();
        Refuse("install " + path + ": " + DescribeStatus(status));
    }
    std::printf("installed the filters of %s for every user, from its copy %s\n", path.c_str(),
                copy.path().c_str());
    return kExitOk;
}

// Every copy goes with the entries: nothing refers to them any more.
size_t RemoveCopies(const std::string& store) {
    const std::string dir = store + "/packages";
    DIR* listing = opendir(dir.c_str());
    if (!listing) return 0;
    size_t removed = 0;
    while (dirent* e = readdir(listing)) {
        if (e->d_type != DT_REG) continue;
        // Hidden ones are what an interrupted install left.
        if (unlinkat(dirfd(listing), e->d_name, 0) == 0 && e->d_name[0] != '.') ++removed;
    }
    closedir(listing);
    return removed;
}

int UninstallAll(const std::string& store) {
    {
        Library library;
        const int32_t status = UninstallFilters();
        if (status != StatusOk) Refuse("uninstall-all: " + DescribeStatus(status));
    }
    const size_t copies = RemoveCopies(store);
    std::printf("removed every installed filter for every user, and %zu package %s\n", copies,
                copies == 1 ? "copy" : "copies");
    return kExitOk;
}

int Run(int argc, char** argv) {
    const Caller caller = IdentifyCaller();
    const std::string store = SettleEnvironment(caller);
    umask(022);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) Refuse(kUsage, kExitUsage);
    if (args[0] == "install") {
        if (args.size() != 2) Refuse("install takes one package path; " + std::string(kUsage), kExitUsage);
        CheckPackagePath(args[1]);
        return Install(caller, store, args[1]);
    }
    if (args[0] == "uninstall-all") {
        if (args.size() != 1) Refuse("uninstall-all takes no arguments; " + std::string(kUsage), kExitUsage);
        return UninstallAll(store);
    }
    Refuse("unknown command " + Quote(args[0]) + "; " + kUsage, kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const Refusal& refusal) {
        std::fflush(stdout);
        std::fprintf(stderr, "zurocontrol-admin: %s\n", refusal.message().c_str());
        return refusal.code();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "zurocontrol-admin: %s\n", e.what());
        return kExitFailure;
    }
}
