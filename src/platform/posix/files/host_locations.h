// SPDX-License-Identifier: MIT
// Where the POSIX host keeps its stores and lock files.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/posix/files/store_trust.h"

namespace zc::posix {

// One root's files and how they are created.
struct StoreFiles {
    std::string directory;
    std::string database;  // full path of the database file
    std::string bell;      // the doorbell beside it (change notification)
    mode_t directory_mode = 0700;
    mode_t file_mode = 0600;
    StoreOwners owners = StoreOwners::kCallerOrRoot;  // of the directory and every file in it
};

struct HostLocations {
    StoreFiles user;     // HKEY_CURRENT_USER
    StoreFiles machine;  // HKEY_LOCAL_MACHINE
    std::string lock_directory;  // named mutexes; private to the user
};

// Creates directory and its missing parents with mode (exactly, whatever
// the umask); existing directories are left as they are.
bool MakeDirectories(const std::string& directory, mode_t mode);

// Both roots and the locks in one directory, as ZC_REGISTRY_DIR asks: the
// caller's own (or root's), the machine store included.
HostLocations LocationsInDirectory(const std::string& directory);

// ZC_REGISTRY_DIR when set; otherwise the user's store under
// $XDG_STATE_HOME/zurocontrol (~/.local/state/zurocontrol by default, 0700,
// file 0600) and the machine's in /var/lib/zurocontrol (0755, file 0644,
// root's alone).
HostLocations DefaultLocations();

}  // namespace zc::posix
