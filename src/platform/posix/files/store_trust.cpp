// SPDX-License-Identifier: MIT
#include "platform/posix/files/store_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace zc::posix {

namespace {

// Decides whether a store's directory or file may be used, from its kind, owner and write bits,
// and words the refusal. The path checks and OpenStoreFile share the same ownership rules, so a
// file gets the same judgement whether it is looked at by name or through its descriptor. Kind is
// tested before ownership, and the first rule broken is the one reported. A default StoreVerdict
// passes, which is how a path that cannot be examined gets through.
bool OwnerAllowed(uid_t owner, StoreOwners owners) {
    return owner == 0 || (owners == StoreOwners::kCallerOrRoot && owner == geteuid());
}

// The owner and write rules, which directories and files share.
StoreVerdict JudgeOwnership(const struct stat& st, StoreOwners owners) {
    // Starts as a pass. The owner is tested before the write bits, so a file of a foreign user
    // with mode 0666 is reported for its owner, not for shared writing.
    StoreVerdict verdict{Distrust::kNone, st.st_mode, st.st_uid};
    if (!OwnerAllowed(st.st_uid, owners))
        verdict.distrust = owners == StoreOwners::kRoot ? Distrust::kNotRoot : Distrust::kOtherOwner;
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        verdict.distrust = Distrust::kSharedWrite;
    return verdict;
}

StoreVerdict JudgeFileStat(const struct stat& st, StoreOwners owners) {
    // Only JudgeFile's lstat can show a link here; fstat describes the file that was opened.
    if (S_ISLNK(st.st_mode)) return {Distrust::kLink, st.st_mode, st.st_uid};
    if (!S_ISREG(st.st_mode)) return {Distrust::kNotRegular, st.st_mode, st.st_uid};
    return JudgeOwnership(st, owners);
}

std::string UserName(uid_t uid) {
    std::string name = "user " + std::to_string(uid);
    // Holds the text pw_name points to, so the name is appended before this goes out of scope.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        name += std::string(" (") + found->pw_name + ")";
    return name;
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a regular file";
    return "of an unknown kind";
}

}  // namespace

StoreVerdict JudgeDirectory(const std::string& path, StoreOwners owners) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) return {Distrust::kNotDirectory, st.st_mode, st.st_uid};
    return JudgeOwnership(st, owners);
}

StoreVerdict JudgeFile(const std::string& path, StoreOwners owners) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return JudgeFileStat(st, owners);
}

int OpenStoreFile(const std::string& path, int flags, mode_t mode, StoreOwners owners, StoreVerdict* verdict) {
    *verdict = {};
    // O_NOFOLLOW refuses a link only as the last component of the path; links among its
    // directories are still followed. O_NONBLOCK lets the open of a FIFO return at once.
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A link (ELOOP), a directory (EISDIR), a FIFO without a reader
        // (ENXIO): say what is there rather than how the open failed.
        const int error = errno;
        // With ENOENT there is nothing to judge, so the verdict stays a pass and the caller sees
        // plain absence.
        if (error != ENOENT) *verdict = JudgeFile(path, owners);
        // A verdict converts to true when it passes. A link fails the open with ELOOP, is judged
        // kLink and so becomes EACCES; a regular file that passes keeps the open's own error.
        errno = *verdict ? error : EACCES;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // close may overwrite errno, so the fstat error is saved across it.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    *verdict = JudgeFileStat(st, owners);
    if (!*verdict) {
        // Files just made through O_CREAT are judged too: one that ends up with mode 0664 is
        // refused as kSharedWrite, and stays on disk.
        close(fd);
        errno = EACCES;
        return -1;
    }
    // A regular file: the flag has no more to do.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string DescribeDistrust(const std::string& path, const StoreVerdict& verdict) {
    char mode[8];
    // The mask drops the file type and keeps the permission and set-id bits: 0100664 prints as
    // 0664. Four digits and the terminator fit the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(verdict.mode & 07777));
    switch (verdict.distrust) {
        case Distrust::kNone:
            return {};
        case Distrust::kLink:
            return path + " is a symbolic link; ZuroControl opens no store through a link";
        case Distrust::kNotDirectory:
            return path + " is " + KindOf(verdict.mode) + ", not a directory";
        case Distrust::kNotRegular:
            return path + " is " + KindOf(verdict.mode) + ", not a regular file; ZuroControl keeps its stores in "
                          "regular files only";
        case Distrust::kOtherOwner:
            return path + " belongs to " + UserName(verdict.owner) +
                   ", neither to this user nor to root; ZuroControl uses no store another user could change";
        case Distrust::kNotRoot:
            return path + " belongs to " + UserName(verdict.owner) +
                   ", not to root; the machine store every user reads must be root's";
        case Distrust::kSharedWrite:
            return path + " may be written by its group or by others (mode " + mode +
                   "); ZuroControl uses no store another user could change";
    }
    return {};
}

}  // namespace zc::posix
