// SPDX-License-Identifier: MIT
// RAII over host registry handles. A RegKey is also the "handle slot" of the
// catalogue code: it holds an open key or none, and closing empties it.
#pragma once

#include <cstdint>
#include <utility>

#include "host/host.h"

namespace zc {

class RegKey {
public:
    RegKey() = default;
    explicit RegKey(HKey key) : key_(key) {}
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    RegKey(RegKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    RegKey& operator=(RegKey&& other) noexcept {
        if (this != &other) {
            Close();
            key_ = std::exchange(other.key_, nullptr);
        }
        return *this;
    }
    ~RegKey() { Close(); }

    HKey get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

    // For the out argument of an open call; the slot must be empty.
    HKey* out() { return &key_; }

    void Close() {
        if (key_) {
            host().RegCloseKey(key_);
            key_ = nullptr;
        }
    }

private:
    HKey key_ = nullptr;
};

// A run of registry writes under one root that the host may commit
// together (Host::BeginWriteGroup). The group ends on every path out of the
// scope, on the host it was begun on; End() ends it earlier and tells
// whether its writes were kept.
class WriteGroup {
public:
    explicit WriteGroup(HKey root) : host_(host()), root_(root) { host_.BeginWriteGroup(root_); }
    ~WriteGroup() { End(); }
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;

    // 0, or the store's error when committing the group lost its writes.
    int32_t End() {
        if (!open_) return 0;
        open_ = false;
        return host_.EndWriteGroup(root_);
    }

private:
    Host& host_;
    HKey root_;
    bool open_ = true;
};

}  // namespace zc

namespace zc {

// Value helpers. Every read accepts a value only in the form its caller
// needs; false means unreadable (absent, too long, wrong type).

// Type REG_DWORD and exactly 4 bytes.
bool ReadDword(HKey key, const char* name, int32_t* out);
// At most 4 bytes of any type, into an integer that starts at 0.
bool ReadLooseNumber(HKey key, const char* name, int32_t* out);
// A string field of size bytes (64 in the selection): the text before the
// first zero byte, or the first size-1 bytes when there is none. With
// require_sz the type must be REG_SZ.
bool ReadStringField(HKey key, const char* name, bool require_sz, char* out, uint32_t size);
// REG_SZ that fits size bytes together with its terminator.
bool ReadTerminatedString(HKey key, const char* name, char* out, uint32_t size);
// ReadDword and ReadStringField of root\subkey as Host::RegPeekValue
// answers them: false also when the host does not know the value.
bool PeekDword(HKey root, const char* subkey, const char* name, int32_t* out);
bool PeekStringField(HKey root, const char* subkey, const char* name, bool require_sz, char* out, uint32_t size);

// REG_DWORD, 4 bytes.
int32_t WriteDword(HKey key, const char* name, int32_t value);
// REG_SZ of exactly size bytes: text cut to size-1 characters, zero-padded.
int32_t WriteStringField(HKey key, const char* name, const char* text, uint32_t size);

}  // namespace zc
