// RAII over host registry handles. A RegKey is also the "handle slot" of the
// catalogue code: it holds an open key or none, and closing empties it.
#pragma once

#include <utility>

#include "frame/host.h"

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

}  // namespace zc
