// SPDX-License-Identifier: MIT
// Stores that no one else can steer: a store directory, lock or store file
// that another user could change, a link, or a FIFO in a file's place is
// refused with its status, and the host says which file and what is wrong
// with it. Cases that need another user's files run as root (chown to
// nobody) and are skipped otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/posix_host_util.h"
#include "platform/posix/files/host_locations.h"
#include "platform/posix/host/posix_host.h"
#include "platform/posix/store/registry_store.h"
#include "support/store.h"

namespace zc::test {
namespace {

namespace fs = std::filesystem;

// Serves as uid and gid in Own. lchown takes plain numbers, so the account need not exist, and
// Nobody() copes when it has no name.
constexpr uid_t kNobody = 65534;
// The sentence pieces below continue straight after a path or a file kind, hence the leading space
// or comma. The tests compare the whole sentence, so a change of wording in the host has to be
// made here too.
constexpr char kLink[] = " is a symbolic link; ZuroControl opens no store through a link";
constexpr char kNotFile[] = ", not a regular file; ZuroControl keeps its stores in regular files only";
constexpr char kSteerable[] = "ZuroControl uses no store another user could change";

// How the sentence names nobody: with the name the system gives it.
std::string Nobody() {
    // getpwuid gives null when the system has no entry for the uid; the sentence then carries the
    // number alone. The entry lies in storage that a later call may overwrite, so the name is
    // copied at once.
    const passwd* entry = getpwuid(kNobody);
    return "user 65534" + (entry ? std::string(" (") + entry->pw_name + ")" : std::string());
}

std::string OtherOwner() { return " belongs to " + Nobody() + ", neither to this user nor to root; " + kSteerable; }
// mode is the text expected in the sentence, four octal digits with the sticky bit in the first:
// Chmod(d, 01777) is reported as "1777", Chmod(d, 0770) as "0770".
std::string SharedWrite(const char* mode) {
    return std::string(" may be written by its group or by others (mode ") + mode + "); " + kSteerable;
}

// Turns the host's report for a root into a string that can be compared: empty when there is
// nothing to report. A sentence that does not fit the buffer comes back as a "too long" text, so
// the comparison fails with the length instead of reading past the buffer.
std::string Refusal(Host& h, HKey root) {
    char sentence[1024];
    const uint32_t length = h.DescribeStoreFailure(root, sizeof sentence, sentence);
    if (length == 0) return "";
    if (length >= sizeof sentence) return "too long: " + std::to_string(length);
    return std::string(sentence, length);
}

// The old file goes first because create_symlink fails on a name that is taken; fs::remove accepts
// a missing file and removes a link itself, not its target. The target need not exist, which the
// dangling case relies on.
void Symlink(const std::string& target, const std::string& link) {
    fs::remove(link);
    fs::create_symlink(target, link);
}
// An ASSERT in a void helper leaves only that helper, so the test has to look at HasFatalFailure()
// to stop as well. Mode 0600 leaves the file's type as the one thing to object to.
void Fifo(const std::string& path) {
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}
// lchown changes a link itself, not what it points to, and does not descend into a directory:
// giving away a store directory leaves the files in it with their owner.
void Own(const std::string& path, uid_t uid) { ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path; }
// chmod ignores the umask, so the mode set here is exactly the one the sentence must name.
void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0) << path; }

class PosixStoreTrust : public StoreTest {
protected:
    // A store with a user root, its files and the registry lock, as a
    // first start leaves it; the host that made it is gone.
    std::string MakeStore(const std::string& name) {
        const std::string dir = store_.dir() + "/" + name;
        auto h = CreatePosixHost(dir);
        HKey key = nullptr;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(h->RegCreateKeyEx(RootCurrentUser(), "Software", 0, kKeyAllAccess, &key), 0);
        const uint32_t one = 1;
        EXPECT_EQ(h->RegSetValueEx(key, "V", kRegDword, reinterpret_cast<const uint8_t*>(&one), sizeof one), 0);
        h->RegCloseKey(key);
        // Creating the mutex leaves ZCRegMutex.lock in the directory, also after the handle is
        // closed. The case that gives the lock to another user needs that file to exist, or its
        // lchown fails.
        HObject mutex = nullptr;
        EXPECT_EQ(h->CreateMutex("ZCRegMutex", &mutex), 0);
        h->CloseHandle(mutex);
        return dir;
    }
};

// What a host on the store answers: the user root's status, or the lock's.
enum class Use { kUserRoot, kLock };

// Asks the host for one thing and gives back only the status, closing whatever was opened. It
// leaves no handle behind, so a test can call it twice on one host and compare the answers.
int32_t Try(Host& h, Use use) {
    if (use == Use::kLock) {
        HObject mutex = nullptr;
        const int32_t rc = h.CreateMutex("ZCRegMutex", &mutex);
        if (mutex) h.CloseHandle(mutex);
        return rc;
    }
    HKey key = nullptr;
    const int32_t rc = h.RegOpenKeyEx(RootCurrentUser(), "Software", 0, kKeyRead, &key);
    if (key) h.RegCloseKey(key);
    return rc;
}

// Each case spoils a fresh store in one way, then starts a new host on it. Links, foreign owners
// and shared write modes give kErrorAccessDenied; a wrong kind of file gives kErrorBadDatabase,
// except in the lock's place, where a FIFO too gives kErrorAccessDenied.
TEST_F(PosixStoreTrust, HostileDirectoriesAndFilesAreRefusedAndNamed) {
    const bool root = geteuid() == 0;
    // A sound store of the same user for the links to point into, so that a linked database is
    // refused for being a link and not for what lies behind it.
    const std::string elsewhere = MakeStore("elsewhere");
    const struct Case {
        const char* name;
        bool needs_root;  // another user's file is made by chown
        std::function<void(const std::string& dir)> make;
        Use use;
        int32_t error;
        std::string file;      // below the store directory; "" for the directory itself
        std::string sentence;  // after the file's path
    } cases[] = {
        {"another user's directory", true, [](const std::string& d) { Own(d, kNobody); }, Use::kUserRoot,
         kErrorAccessDenied, "", OtherOwner()},
        {"another user's directory, for the lock", true, [](const std::string& d) { Own(d, kNobody); }, Use::kLock,
         kErrorAccessDenied, "", OtherOwner()},
        {"another user's 0755 directory", true,
         [](const std::string& d) {
             // Mode 0755 gives no one but the owner write access, so the owner is what remains to
             // be refused.
             Own(d, kNobody);
             Chmod(d, 0755);
         },
         Use::kUserRoot, kErrorAccessDenied, "", OtherOwner()},
        {"a group-writable directory", false, [](const std::string& d) { Chmod(d, 0770); }, Use::kUserRoot,
         kErrorAccessDenied, "", SharedWrite("0770")},
        {"a group-writable directory, for the lock", false, [](const std::string& d) { Chmod(d, 0770); }, Use::kLock,
         kErrorAccessDenied, "", SharedWrite("0770")},
        {"a sticky directory everyone may write", false, [](const std::string& d) { Chmod(d, 01777); },
         Use::kUserRoot, kErrorAccessDenied, "", SharedWrite("1777")},
        {"a file in the directory's place", false,
         [](const std::string& d) {
             // The name has to be free before a file can take it. The temporary stream closes at
             // the end of its statement, so the file is complete before the host looks.
             fs::remove_all(d);
             std::ofstream(d) << "x";
         },
         Use::kUserRoot, kErrorBadDatabase, "", " is a regular file, not a directory"},
        {"a linked database", false, [&](const std::string& d) { Symlink(elsewhere + "/user.db", d + "/user.db"); },
         Use::kUserRoot, kErrorAccessDenied, "/user.db", kLink},
        {"a dangling link for the database", false,
         [](const std::string& d) { Symlink(d + "/gone.db", d + "/user.db"); }, Use::kUserRoot, kErrorAccessDenied,
         "/user.db", kLink},
        {"a FIFO for the database", false, [](const std::string& d) { Fifo(d + "/user.db"); }, Use::kUserRoot,
         kErrorBadDatabase, "/user.db", std::string(" is a FIFO") + kNotFile},
        {"a linked WAL", false,
         [&](const std::string& d) { Symlink(elsewhere + "/user.db-wal", d + "/user.db-wal"); }, Use::kUserRoot,
         kErrorAccessDenied, "/user.db-wal", kLink},
        {"a directory for the shared memory file", false,
         [](const std::string& d) {
             // The file may be absent already, since SQLite deletes it when the last connection
             // closes cleanly; fs::remove accepts that. If it is there, it must go before a
             // directory can take its name.
             fs::remove(d + "/user.db-shm");
             fs::create_directory(d + "/user.db-shm");
         },
         Use::kUserRoot, kErrorBadDatabase, "/user.db-shm", std::string(" is a directory") + kNotFile},
        {"a linked doorbell", false, [&](const std::string& d) { Symlink(elsewhere + "/user.bell", d + "/user.bell"); },
         Use::kUserRoot, kErrorAccessDenied, "/user.bell", kLink},
        {"a FIFO for the doorbell", false, [](const std::string& d) { Fifo(d + "/user.bell"); }, Use::kUserRoot,
         kErrorBadDatabase, "/user.bell", std::string(" is a FIFO") + kNotFile},
        {"another user's database", true, [](const std::string& d) { Own(d + "/user.db", kNobody); },
         Use::kUserRoot, kErrorAccessDenied, "/user.db", OtherOwner()},
        {"a group-writable database", false, [](const std::string& d) { Chmod(d + "/user.db", 0620); },
         Use::kUserRoot, kErrorAccessDenied, "/user.db", SharedWrite("0620")},
        {"a doorbell anyone may write", false, [](const std::string& d) { Chmod(d + "/user.bell", 0606); },
         Use::kUserRoot, kErrorAccessDenied, "/user.bell", SharedWrite("0606")},
        {"a linked lock", false, [&](const std::string& d) { Symlink(elsewhere + "/ZCRegMutex.lock", d + "/ZCRegMutex.lock"); },
         Use::kLock, kErrorAccessDenied, "/ZCRegMutex.lock", kLink},
        {"a FIFO for the lock", false, [](const std::string& d) { Fifo(d + "/ZCRegMutex.lock"); }, Use::kLock,
         kErrorAccessDenied, "/ZCRegMutex.lock", std::string(" is a FIFO") + kNotFile},
        {"another user's lock", true, [](const std::string& d) { Own(d + "/ZCRegMutex.lock", kNobody); }, Use::kLock,
         kErrorAccessDenied, "/ZCRegMutex.lock", OtherOwner()},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips one case by continue, since GTEST_SKIP would leave the whole test and drop the
        // cases after it.
        if (c.needs_root && !root) {
            std::cout << "[ SKIPPED  ] " << c.name << ": making another user's file needs root\n";
            continue;
        }
        // The number counts the cases run, not their place in the table: without root the first
        // three are skipped and the group-writable directory becomes "case-0". A new store per
        // case keeps one case's damage out of the next.
        const std::string dir = MakeStore("case-" + std::to_string(index++));
        c.make(dir);
        // Carries a failed ASSERT inside make out to the test; without it the host would run on a
        // store that was never spoiled as the case says.
        if (HasFatalFailure()) return;
        auto h = CreatePosixHost(dir);
        EXPECT_EQ(Try(*h, c.use), c.error);
        // Path, file and ending must join without a gap, as in ".../case-0" + "" + " may be
        // written by its group or by others (mode 0770); ...". A refused lock is also described
        // under the user root, there being no root of its own to ask for.
        EXPECT_EQ(Refusal(*h, RootCurrentUser()), dir + c.file + c.sentence);
        EXPECT_EQ(Refusal(*h, RootLocalMachine()), "") << "the machine store was not asked for";
        // Refused again at the next call: nothing of the store was taken for good.
        EXPECT_EQ(Try(*h, c.use), c.error);
    }
}

// The counterpart of the refusals: others may read the directory as long as they cannot write it,
// and a link on the way to the directory is accepted, though a link in place of a file inside it
// is not.
TEST_F(PosixStoreTrust, PrivateDirectoriesAreUsedHoweverTheyAreReached) {
    const struct Case {
        const char* name;
        std::function<std::string(const std::string& dir)> make;  // the directory to give the host
    } cases[] = {
        {"the store as made", [](const std::string& d) { return d; }},
        {"readable by everyone", [](const std::string& d) {
             Chmod(d, 0755);
             return d;
         }},
        {"reached through a link", [this](const std::string& d) {
             // The link takes the store's name, "link-to-ok-2" for "ok-2", and is itself the last
             // part of the path given to the host.
             const std::string link = store_.dir() + "/link-to-" + fs::path(d).filename().string();
             fs::create_directory_symlink(d, link);
             return link;
         }},
        {"below a linked parent", [this](const std::string& d) {
             // Here the link is an earlier part of the path, as in "parent-link/ok-3", and the
             // last part is a real directory.
             const std::string link = store_.dir() + "/parent-link";
             fs::create_directory_symlink(store_.dir(), link);
             return link + "/" + fs::path(d).filename().string();
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = c.make(MakeStore("ok-" + std::to_string(index++)));
        auto h = CreatePosixHost(dir);
        EXPECT_EQ(Try(*h, Use::kUserRoot), kErrorSuccess);
        EXPECT_EQ(Try(*h, Use::kLock), kErrorSuccess);
        EXPECT_EQ(Refusal(*h, RootCurrentUser()), "");
        // size goes in as the room in value, so it must be set before the call. value starts at 0,
        // which the stored 1 cannot be mistaken for.
        uint32_t value = 0, size = sizeof value;
        HKey key = nullptr;
        ASSERT_EQ(h->RegOpenKeyEx(RootCurrentUser(), "Software", 0, kKeyRead, &key), 0);
        EXPECT_EQ(h->RegQueryValueEx(key, "V", nullptr, reinterpret_cast<uint8_t*>(&value), &size), 0);
        EXPECT_EQ(value, 1u) << "the store reached is the one made";
        h->RegCloseKey(key);
    }
}

// The machine store every user reads must be root's, whoever runs: its
// directory or database given to another user (or, run by a user, the
// user's own) is refused.
TEST_F(PosixStoreTrust, AMachineStoreNotRootsIsRefused) {
    const bool root = geteuid() == 0;
    // Root has to give files away to get a foreign owner; for any other user, files of their own
    // are already not root's, so no chown is needed.
    const uid_t other = root ? kNobody : geteuid();
    const passwd* entry = getpwuid(other);
    const std::string owner = "user " + std::to_string(other) + (entry ? std::string(" (") + entry->pw_name + ")" : "");
    // Stricter than OtherOwner(): there this user or root may own the files, here only root may.
    const std::string not_root = " belongs to " + owner + ", not to root; the machine store every user reads must be root's";
    for (const bool whole_directory : {true, false}) {
        SCOPED_TRACE(whole_directory ? "the directory" : "the database");
        if (!whole_directory && !root) {
            std::cout << "[ SKIPPED  ] the database alone: a user's database in root's directory needs root\n";
            continue;
        }
        const std::string dir = store_.dir() + (whole_directory ? "/machine-dir" : "/machine-db");
        // Modes 0755 and 0644 let everyone read and only the owner write, so no mode stands in the
        // way and ownership alone decides. Both stores below are opened on these same paths.
        posix::StoreFiles files{dir, dir + "/machine.db", dir + "/machine.bell", 0755, 0644, posix::StoreOwners::kRoot};
        {
            // Made by root, or by this user, who then owns it.
            posix::RegistryStore store(files);
            std::shared_ptr<posix::KeyObject> key;
            const int32_t made = store.Open(*store.root(), "Software", kKeyAllAccess, true, &key);
            // As root the store must work before it is given away, or the refusal below would
            // prove nothing. For another user the status stays unchecked, because what this user
            // makes is not root's from the start.
            if (root) {
                ASSERT_EQ(made, 0) << "root's own machine store is used";
            }
        }
        // Done after the first store is gone, so the second one meets the new owner when it opens.
        // Only the directory or only the database changes hands, and the sentence must name that
        // one.
        if (root) Own(whole_directory ? dir : dir + "/machine.db", kNobody);
        posix::RegistryStore store(files);
        std::shared_ptr<posix::KeyObject> key;
        EXPECT_EQ(store.Open(*store.root(), "Software", kKeyRead, false, &key), kErrorAccessDenied);
        EXPECT_EQ(store.Failure(), (whole_directory ? dir : dir + "/machine.db") + not_root);
    }
}

// A FIFO in the doorbell's place once stalled every reader that could not
// write the store: it opened the doorbell for reading and waited for a
// writer. Now the reader is refused at once.
TEST_F(PosixStoreTrust, AFifoDoorbellDoesNotStallAReader) {
    const std::string dir = store_.dir() + "/readonly";
    {
        // The writer's host ends with this block, before the files change and before the fork: an
        // SQLite connection must not be carried into a child process.
        auto h = CreatePosixHost(dir);
        const uint32_t one = 1;
        ASSERT_EQ(h->RegSetValueEx(RootLocalMachine(), "V", kRegDword, reinterpret_cast<const uint8_t*>(&one), 4), 0);
    }
    Chmod(dir, 0755);
    // Without write permission on the database the reader becomes one that cannot write the store,
    // the kind this test is about.
    Chmod(dir + "/machine.db", 0444);
    Fifo(dir + "/machine.bell");
    // Fifo() makes it with 0600, which would keep nobody out by permission. With 0644 the reader
    // may open it, so its type is what has to stop the read.
    Chmod(dir + "/machine.bell", 0644);
    // Root may write whatever the mode: the reader runs as nobody then.
    Peer::Options options;
    if (geteuid() == 0) {
        options.uid = kNobody;
        // The reader also needs to pass through the parent directory to reach the store.
        Chmod(store_.dir(), 0755);
    }
    // A process of its own can run under another uid, and a read that hangs there shows as a
    // missing verdict instead of blocking inside the test itself. Assertions in the child would
    // not count in the parent, so it returns its complaint as text; an empty text becomes "PASS".
    ForkedChild reader(
        [&dir](const ForkedChild::Say&) -> std::string {
            auto h = CreatePosixHost(dir);
            uint32_t value = 0, size = sizeof value;
            const int32_t rc = h->RegQueryValueEx(RootLocalMachine(), "V", nullptr, reinterpret_cast<uint8_t*>(&value), &size);
            if (rc != kErrorBadDatabase) return "read gave " + std::to_string(rc);
            if (Refusal(*h, RootLocalMachine()) != dir + "/machine.bell is a FIFO" + kNotFile)
                return "refusal: " + Refusal(*h, RootLocalMachine());
            return "";
        },
        options);
    EXPECT_EQ(reader.Verdict(), "PASS") << "(no verdict: the reader hung on the FIFO)";
}

}  // namespace
}  // namespace zc::test
