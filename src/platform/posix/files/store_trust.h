// SPDX-License-Identifier: MIT
// Whether a store's directory and files are safe from other users. A store
// is used only where nobody but the caller (or root) could change it:
// - its directory belongs to the caller or to root (the machine store's to
//   root alone, unless it is the caller's private directory) and nobody
//   else may write it, so nobody else can add, replace or remove a file in
//   it;
// - each of its files is a regular file, not a link (a link would take the
//   database away from the doorbell and the locks beside it), with the
//   directory's owners and writable by its owner alone.
// A file another library opens (SQLite's database, -wal and -shm) is
// judged before that open; as the directory is trusted, only its owner
// could swap the file between the two. A file we open ourselves is judged
// through its descriptor, opened without following a link and without
// blocking, so that a FIFO in its place cannot stall the caller.
#pragma once

#include <sys/types.h>

#include <string>

namespace zc::posix {

// Who may own a store's directory and its files.
enum class StoreOwners {
    kCallerOrRoot,  // the user's store, the lock directory, a private ZC_REGISTRY_DIR
    kRoot,          // the machine store every user reads
};

// What makes a directory or file untrustworthy; kNone when nothing does.
enum class Distrust {
    kNone,
    kLink,          // a symbolic link
    kNotDirectory,  // the store's directory is something else
    kNotRegular,    // a FIFO, socket, device or directory where a file belongs
    kOtherOwner,    // owned by a user other than the caller and root
    kNotRoot,       // the machine store, owned by a user other than root
    kSharedWrite,   // writable by its group or by others
};

struct StoreVerdict {
    Distrust distrust = Distrust::kNone;
    mode_t mode = 0;  // as lstat or fstat found it
    uid_t owner = 0;
    explicit operator bool() const { return distrust == Distrust::kNone; }
};

// The directory's target (a link to it is followed: its target is what the
// files are in). A directory that cannot be looked at (missing, out of
// reach) passes: what uses it then fails on its own.
StoreVerdict JudgeDirectory(const std::string& path, StoreOwners owners);

// A file opened by someone else, as it lies. A missing one passes.
StoreVerdict JudgeFile(const std::string& path, StoreOwners owners);

// Opens a store file with flags (open(2): O_RDONLY, O_RDWR, O_CREAT ...;
// never through a link, never blocking on a FIFO) and mode for a file it
// creates. The descriptor, or -1: errno says why, and *verdict is set when
// the file is there but not to be trusted (errno EACCES then).
int OpenStoreFile(const std::string& path, int flags, mode_t mode, StoreOwners owners, StoreVerdict* verdict);

// What is wrong, as a sentence about path: "/home/ann/.local/state/
// zurocontrol/user.db is a symbolic link; ZuroControl opens no store
// through a link". Empty for a verdict that passed.
std::string DescribeDistrust(const std::string& path, const StoreVerdict& verdict);

}  // namespace zc::posix
