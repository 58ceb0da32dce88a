// SPDX-License-Identifier: MIT
// Helpers of the host conformance tests: written against the host interface
// only, so that the same tests hold for every platform's host.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "core/registry.h"
#include "support/store.h"

namespace zc::test {

// A kernel object handle closed at the end of the scope.
class ObjectHandle {
public:
    ObjectHandle() = default;
    ObjectHandle(const ObjectHandle&) = delete;
    ObjectHandle& operator=(const ObjectHandle&) = delete;
    ~ObjectHandle() {
        // The null check lets a handle that was never filled, or was given away by release(),
        // leave scope without a call to the host.
        if (handle_) host().CloseHandle(handle_);
    }
    HObject get() const { return handle_; }
    // The slot is overwritten without closing what it holds, so this is for an empty object;
    // filling it twice would leak the first handle.
    HObject* out() { return &handle_; }
    // Ownership passes to the caller, who must close the handle. The null left behind keeps the
    // destructor from closing it too.
    HObject release() { return std::exchange(handle_, nullptr); }

private:
    HObject handle_ = nullptr;
};

// A write group on root for the scope; End() ends it earlier.
class ScopedGroup {
public:
    explicit ScopedGroup(HKey root) : root_(root) { host().BeginWriteGroup(root_); }
    ~ScopedGroup() { End(); }
    ScopedGroup(const ScopedGroup&) = delete;
    ScopedGroup& operator=(const ScopedGroup&) = delete;
    int32_t End() {
        // A second End(), such as the destructor's after an explicit one, finds open_ false and
        // returns 0 without ending the group again.
        const int32_t rc = open_ ? host().EndWriteGroup(root_) : 0;
        open_ = false;
        return rc;
    }

private:
    HKey root_;
    bool open_ = true;
};

inline int32_t Create(HKey parent, const std::string& path, RegKey* out, uint32_t access = kKeyAllAccess) {
    // Closing first lets one RegKey serve for several paths in turn, as Notification::SetUp does.
    out->Close();
    return host().RegCreateKeyEx(parent, path.c_str(), 0, access, out->out());
}

inline int32_t Open(HKey parent, const std::string& path, RegKey* out, uint32_t access = kKeyRead) {
    out->Close();
    return host().RegOpenKeyEx(parent, path.c_str(), 0, access, out->out());
}

// The length comes from the string object, so zero bytes inside it are written, and a terminator
// is stored only if bytes contains one.
inline int32_t SetBytes(HKey key, const char* name, uint32_t type, const std::string& bytes) {
    return host().RegSetValueEx(key, name, type, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size()));
}

inline int32_t SetDword(HKey key, const char* name, uint32_t value) {
    return host().RegSetValueEx(key, name, kRegDword, reinterpret_cast<const uint8_t*>(&value), sizeof value);
}

// rc is kept beside the data because an absent value and an empty one both leave bytes empty;
// check rc before bytes.
struct Read {
    int32_t rc = -1;
    uint32_t type = 0;
    std::string bytes;
};

// Reads a value whole, whatever its size.
inline Read ReadValue(HKey key, const char* name) {
    Read read;
    uint32_t size = 0;
    // With no buffer this call only asks for type and size. The second one fetches the data into a
    // string of that size.
    read.rc = host().RegQueryValueEx(key, name, &read.type, nullptr, &size);
    if (read.rc != kErrorSuccess) return read;
    read.bytes.resize(size);
    read.rc = host().RegQueryValueEx(key, name, &read.type, reinterpret_cast<uint8_t*>(read.bytes.data()), &size);
    // The value may have become shorter between the two calls, so the string is cut to the size
    // the second one reported.
    read.bytes.resize(size);
    return read;
}

// Subkey names in enumeration order, by index from 0 until 259.
inline std::vector<std::string> Subkeys(HKey key) {
    std::vector<std::string> names;
    for (uint32_t i = 0;; ++i) {
        char name[256];
        // length goes in as the room in the buffer and comes back as the length of the name, so it
        // must be set again for each index.
        uint32_t length = sizeof name;
        int32_t rc = host().RegEnumKeyEx(key, i, name, &length, nullptr);
        if (rc == kErrorNoMoreItems) break;
        if (rc != kErrorSuccess) {
            // An unexpected code fails the test but still ends the loop, which has no other bound;
            // the names found so far are returned.
            ADD_FAILURE() << "RegEnumKeyEx at " << i << " gave " << rc;
            break;
        }
        names.emplace_back(name, length);
    }
    return names;
}

// Value names in enumeration order.
inline std::vector<std::string> ValueNames(HKey key) {
    std::vector<std::string> names;
    for (uint32_t i = 0;; ++i) {
        // Value names may be far longer than key names: up to 16383 characters, plus the
        // terminator.
        char name[16384];
        uint32_t length = sizeof name;
        int32_t rc = host().RegEnumValue(key, i, name, &length, nullptr, nullptr, nullptr);
        if (rc == kErrorNoMoreItems) break;
        if (rc != kErrorSuccess) {
            ADD_FAILURE() << "RegEnumValue at " << i << " gave " << rc;
            break;
        }
        names.emplace_back(name, length);
    }
    return names;
}

inline std::string DwordBytes(uint32_t value) {
    std::string bytes(4, '\0');
    // A plain memory copy gives the machine's own byte order, the same as SetDword writes, so the
    // two compare equal on any machine.
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

}  // namespace zc::test
