// SPDX-License-Identifier: MIT
// A host that forwards to another and makes chosen calls fail, for the
// failures no real condition can produce. It also counts the handles it
// saw opened and closed, so a test can tell that nothing was left open.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/forwarding_host.h"

namespace zc::test {

// Every operation of the host table.
enum class HostOp {
#define ZC_HOST_OP(result, name, parameters, arguments) name,
    ZC_HOST_OPERATIONS(ZC_HOST_OP)
#undef ZC_HOST_OP
    Count
};

// A failing call is not forwarded, except a wait: that one still waits and
// only reports failure, so that a thread "not waited for" is still reaped.
// The hints (write groups), the library lock and FindClose only pass
// through: they have no result to fail with, or none the library reads.
// Peeks are counted and refused, so that the reads they stand for run.
class FaultHost : public ForwardingHost {
public:
    explicit FaultHost(Host& inner);

    // The nth call of op from now on (1 = the next) fails with error; every
    // call from the nth on when repeat is set.
    void FailNth(HostOp op, int nth, int32_t error = kErrorAccessDenied, bool repeat = false);
    // Calls of op whose name argument (subkey, value name, path) matches fail.
    void FailWhen(HostOp op, std::function<bool(const char* name)> matches, int32_t error = kErrorAccessDenied);
    void Clear();

    int Calls(HostOp op) const;
    // Registry keys, respectively kernel objects, opened and not yet closed.
    int OpenKeys() const { return open_keys_.load(); }
    int OpenObjects() const { return open_objects_.load(); }
    // Names passed to calls of op, in order (for checking what was written).
    std::vector<std::string> Names(HostOp op) const;

    int32_t RegCreateKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) override;
    int32_t RegOpenKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) override;
    int32_t RegOpenKey(HKey parent, const char* subkey, HKey* out) override;
    int32_t RegQueryValueEx(HKey key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size) override;
    int32_t RegPeekValue(HKey root, const char* subkey, const char* name, uint32_t* type, uint8_t* data,
                         uint32_t* size) override;
    int32_t RegSetValueEx(HKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) override;
    int32_t RegDeleteValue(HKey key, const char* name) override;
    int32_t RegEnumKeyEx(HKey key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write) override;
    int32_t RegEnumKey(HKey key, uint32_t index, char* name, uint32_t name_size) override;
    int32_t RegEnumValue(HKey key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type,
                         uint8_t* data, uint32_t* data_size) override;
    int32_t RegDeleteKey(HKey parent, const char* subkey) override;
    int32_t RegCloseKey(HKey key) override;
    int32_t RegNotifyChangeKeyValue(HKey key, bool watch_subtree, uint32_t filter, HObject event,
                                    bool asynchronous) override;
    int32_t CreateMutex(const char* name, HObject* out) override;
    int32_t ReleaseMutex(HObject mutex) override;
    int32_t CreateEvent(HObject* out) override;
    int32_t SetEvent(HObject event) override;
    int32_t CreateThread(ThreadBody body, void* arg, HObject* out) override;
    uint32_t WaitForSingleObject(HObject object, uint32_t timeout_ms) override;
    uint32_t WaitForMultipleObjects(uint32_t count, const HObject* objects, uint32_t timeout_ms) override;
    int32_t CloseHandle(HObject object) override;
    uint32_t GetCurrentDirectory(uint32_t size, char* buffer) override;
    int32_t SetCurrentDirectory(const char* path) override;
    int32_t FindFirstFile(const char* pattern, char name[kMaxPath], HFind* out) override;
    int32_t FindNextFile(HFind find, char name[kMaxPath]) override;
    uint32_t GetFullPathName(const char* name, uint32_t size, char* buffer) override;

private:
    struct Rule {
        HostOp op;
        int countdown;  // calls left before the failing one; -1 for a name rule
        bool repeat;
        std::function<bool(const char*)> matches;
        int32_t error;
    };
    // The error to fail this call with, or kErrorSuccess to forward it.
    int32_t Check(HostOp op, const char* name = nullptr);
    int32_t Opened(int32_t result, std::atomic<int>& counter);

    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::vector<int> calls_;
    std::vector<std::vector<std::string>> names_;
    std::atomic<int> open_keys_{0};
    std::atomic<int> open_objects_{0};
};

// Puts a FaultHost over the current host for a scope.
// The fault host is taken out of service at the end of the scope but never
// freed: a library thread (the watcher) may have read host() just before and
// still be about to call it.
class ScopedFaultHost {
public:
    ScopedFaultHost() : fault_(new FaultHost(host())) { previous_ = ReplaceHost(fault_); }
    ~ScopedFaultHost() {
        ReplaceHost(previous_);
        static std::mutex retired_mutex;
        static auto* retired = new std::vector<FaultHost*>;  // reachable, never destroyed
        std::lock_guard<std::mutex> lock(retired_mutex);
        retired->push_back(fault_);
    }
    ScopedFaultHost(const ScopedFaultHost&) = delete;
    ScopedFaultHost& operator=(const ScopedFaultHost&) = delete;
    FaultHost& operator*() { return *fault_; }
    FaultHost* operator->() { return fault_; }

private:
    FaultHost* fault_;
    Host* previous_ = nullptr;
};

}  // namespace zc::test
