// SPDX-License-Identifier: MIT
#include "platform/posix/files/host_locations.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zc::posix {

namespace {

// Works out the paths, modes and permitted owners of the two roots' database and doorbell files,
// and the lock directory. A non-empty ZC_REGISTRY_DIR puts everything in one directory; otherwise
// the user's files go under the state home and the machine's under /var/lib. Computing locations
// touches no store: only MakeDirectories changes the disk, and it has to be called separately.
std::string StateHome() {
    // A relative XDG_STATE_HOME is invalid and to be ignored.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') return xdg;
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        // getpwuid_r keeps the entry's strings in this buffer, so pw_dir must be copied into home
        // before the block ends.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    return home + "/.local/state";
}

StoreFiles FilesOf(const std::string& directory, const char* name, mode_t directory_mode, mode_t file_mode,
                   StoreOwners owners) {
    return StoreFiles{directory,      directory + "/" + name + ".db", directory + "/" + name + ".bell",
                      directory_mode, file_mode,                      owners};
}

}  // namespace

bool MakeDirectories(const std::string& directory, mode_t mode) {
    struct stat st {};
    if (stat(directory.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = directory.find_last_of('/');
    // Parents come first: for /a/b/c with only /a present, the recursion makes /a/b, then this
    // call makes c. The slash > 0 test ends it at the root.
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(directory.substr(0, slash), mode)) return false;
    // EEXIST means something appeared at the path since the stat; it counts as success and keeps
    // its own mode.
    if (mkdir(directory.c_str(), mode) != 0) return errno == EEXIST;
    chmod(directory.c_str(), mode);
    return true;
}

HostLocations LocationsInDirectory(const std::string& directory) {
    HostLocations locations;
    locations.user = FilesOf(directory, "user", 0700, 0600, StoreOwners::kCallerOrRoot);
    locations.machine = FilesOf(directory, "machine", 0700, 0644, StoreOwners::kCallerOrRoot);
    locations.lock_directory = directory;
    return locations;
}

HostLocations DefaultLocations() {
    if (const char* dir = std::getenv("ZC_REGISTRY_DIR"); dir && *dir) return LocationsInDirectory(dir);
    HostLocations locations;
    const std::string user = StateHome() + "/zurocontrol";
    locations.user = FilesOf(user, "user", 0700, 0600, StoreOwners::kCallerOrRoot);
    locations.machine = FilesOf("/var/lib/zurocontrol", "machine", 0755, 0644, StoreOwners::kRoot);
    locations.lock_directory = user;
    return locations;
}

}  // namespace zc::posix
