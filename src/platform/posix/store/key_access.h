// SPDX-License-Identifier: MIT
// Access rights of key handles: what a handle is granted for what it asked,
// and which rights each call needs.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace zc::posix {

inline constexpr uint32_t kDelete = 0x00010000;
inline constexpr uint32_t kWriteDac = 0x00040000;
inline constexpr uint32_t kWriteOwner = 0x00080000;
inline constexpr uint32_t kMaximumAllowed = 0x02000000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000;
// The rights that would change the store.
inline constexpr uint32_t kWriteRights =
    kKeySetValue | kKeyCreateSubKey | kKeyCreateLink | kDelete | kWriteDac | kWriteOwner;

// What a handle gets for the access asked: generic rights mapped as for keys,
// MAXIMUM_ALLOWED as everything the store lets this process do. A store the
// process cannot write refuses every right that would change it (5).
inline int32_t GrantAccess(uint32_t requested, bool writable, uint32_t* granted) {
    uint32_t mask = requested & kKeyAllAccess;
    if (requested & (kGenericRead | kGenericExecute)) mask |= kKeyRead;
    if (requested & kGenericWrite) mask |= kKeyWrite;
    if (requested & kGenericAll) mask |= kKeyAllAccess;
    if (!writable && (mask & kWriteRights)) return kErrorAccessDenied;
    if (requested & kMaximumAllowed) mask |= writable ? kKeyAllAccess : kKeyRead;
    *granted = mask;
    return kErrorSuccess;
}

// A root's predefined handle has every right the store allows.
inline uint32_t RootAccess(bool writable) { return writable ? kKeyAllAccess : kKeyRead; }

}  // namespace zc::posix
