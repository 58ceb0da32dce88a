// SPDX-License-Identifier: MIT
#include <filesystem>

#include "support/store.h"

namespace zc::test {

// Makes a new directory the process's current one for the object's lifetime, then returns to the
// previous one before deleting the tree, with errors ignored.
ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path)
    : path_(path), previous_(std::filesystem::current_path().string()) {
    namespace fs = std::filesystem;
    fs::create_directory(path_);
    // Sets exactly 0755, since the umask may have trimmed the mode at creation.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::current_path(path_);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace zc::test
