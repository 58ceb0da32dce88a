// SPDX-License-Identifier: MIT
// The handles of one kind of host object: values handed out for shared
// objects, found again under a lock. Values are never reused within a
// process, so a stale handle finds nothing rather than somebody else's
// object; they are multiples of four from 64 Ki, never null and never a
// root pseudo-handle, and unique across every table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/posix/process/fork_generation.h"

namespace zc::posix {

inline uintptr_t NextHandleValue() {
    static std::atomic<uintptr_t> next{0x10000};
    return next.fetch_add(4, std::memory_order_relaxed);
}

template <typename Object, typename Handle>
class HandleTable {
public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    Handle Add(std::shared_ptr<Object> object) {
        uintptr_t value = NextHandleValue();
        std::lock_guard lock(mutex_);
        objects_.emplace(value, std::move(object));
        return reinterpret_cast<Handle>(value);
    }

    // Null for a handle that is not (or no longer) in the table.
    std::shared_ptr<Object> Find(Handle handle) const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
        return it == objects_.end() ? nullptr : it->second;
    }

    // Removes the handle and hands its object over; null when unknown.
    std::shared_ptr<Object> Take(Handle handle) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == objects_.end()) return nullptr;
        std::shared_ptr<Object> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

    void Clear() {
        std::unordered_map<uintptr_t, std::shared_ptr<Object>> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(objects_);
        }
    }

private:
    mutable std::mutex mutex_;
    ForkSafeMutex fork_safe_{mutex_, ForkSafe::kHandles};
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects_;
};

}  // namespace zc::posix
