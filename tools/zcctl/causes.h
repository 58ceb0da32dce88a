// SPDX-License-Identifier: MIT
// Where one status has several causes, zcctl looks at what the failed call
// depended on and names the cause it finds. Each function returns text to
// append to the status line ("; ..."), or "" when what it looks at does not
// explain the status: the status's own sentence then stands alone.
#pragma once

#include <string>

namespace zcctl {

// A failed install: the system's reason when the package file cannot be
// opened for reading ("No such file or directory", "Permission denied",
// "Is a directory").
std::string PackageFileCause(const std::string& package);

// StatusRegistryError from install or uninstall: the machine store refuses
// this user write access.
std::string MachineCatalogueCause();

// StatusRegistryError from a setter: the stored class, read while the
// library is started, is neither 1 nor 2.
std::string SelectionClassCause();

// Any failure: the store (or the lock beside it) was refused because
// another user could change it, or the system failed a read or write of
// it; the sentence names the file and what is wrong with it ("the store
// .../user.db could not be written: No space left on device").
std::string StoreFailureCause();

}  // namespace zcctl
