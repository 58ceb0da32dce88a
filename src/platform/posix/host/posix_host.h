// SPDX-License-Identifier: MIT
// The POSIX host: registry on SQLite, named mutex on flock, events on
// eventfd, change notification through an inotify doorbell.
//
// Where the registry leaves a choice, this host behaves so:
// - An empty path component (leading, trailing or doubled backslash) and a
//   key name longer than 255 characters give ERROR_INVALID_PARAMETER (87);
//   a value name longer than 16383 as well. "." and ".." are plain names.
// - Opening a key and creating or deleting one below a handle are checked
//   against the store (may this process write it?), not against the
//   handle's access, as the registry checks the key's security rather than
//   the handle; operations on a handle are checked against its access.
// - RegOpenKey with an empty subkey opens a new handle to the same key
//   rather than handing back the one passed in.
// - Closing a key signals the events of its pending notifications, and so
//   does the deletion of the key watched; either way they are spent.
// - A mutex whose holder died is taken over with kWaitObject0.
// - WaitForMultipleObjects waits for events and threads, not mutexes.
// - A key's last-write time changes with its values, not its subkeys.
// - Options other than 0 (volatile keys, links) give ERROR_NOT_SUPPORTED.
// - A write group belongs to the thread that began it. Another thread's
//   write to that root, or its own group there, waits until the group
//   ends; its reads do not wait and see the group's writes so far. A thread
//   in a group must therefore not wait for a thread that writes that root.
//   Notifications armed in this process are signalled at the group's end,
//   as those of other processes. A root other than the two is ignored.
//   Should the store itself fail under a group (a full disk, an I/O error),
//   the group's writes so far are lost as in a crash: the failing call
//   reports the error, the calls after it begin anew, and handles to keys
//   the lost writes made answer ERROR_KEY_DELETED. A failure of the commit
//   at the group's end loses the whole group; the outermost EndWriteGroup
//   answers the error.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"

namespace zc {

// A host whose stores and lock files live in directory (both roots there,
// as with ZC_REGISTRY_DIR). Tests and tools use it for a private store.
std::unique_ptr<Host> CreatePosixHost(const std::string& directory);

}  // namespace zc
