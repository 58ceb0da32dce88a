// SPDX-License-Identifier: MIT
#include "support/fault_host.h"

namespace zc::test {

namespace {
// Count stands after the real operations, so its number is the size of the tables indexed by
// HostOp.
constexpr size_t kOps = static_cast<size_t>(HostOp::Count);
}

FaultHost::FaultHost(Host& inner) : ForwardingHost(inner), calls_(kOps, 0), names_(kOps) {}

// nth counts from the moment the rule is added, not from the first call on this host. With nth 2
// the countdown starts at 1: the next call of op lowers it to 0 and passes, the one after fails.
// With repeat the rule stays at 0 and goes on failing.
void FaultHost::FailNth(HostOp op, int nth, int32_t error, bool repeat) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back(Rule{op, nth - 1, repeat, nullptr, error});
}

// The countdown of -1 is not consulted while matches holds a function, which it must: Check would
// take a rule with an empty one for a counted rule and fail each call of op. matches runs with
// mutex_ held, so it must not call back into this host.
void FaultHost::FailWhen(HostOp op, std::function<bool(const char*)> matches, int32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back(Rule{op, -1, true, std::move(matches), error});
}

// Drops the rules alone; the calls and names recorded so far, and the counts of open handles, are
// kept.
void FaultHost::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

int FaultHost::Calls(HostOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[static_cast<size_t>(op)];
}

// Returns a copy made under the lock, so calls from other threads do not disturb the caller's
// list. Refused calls are in it, and a call without a name appears as an empty string.
std::vector<std::string> FaultHost::Names(HostOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_[static_cast<size_t>(op)];
}

// Records the call first, then lets the earliest rule that applies decide. Rules after that one do
// not see the call, so their countdowns stand still. Two rules with nth 2 both drop to 0 on the
// first call; the first fails the second call and is erased, and the other fails the third.
int32_t FaultHost::Check(HostOp op, const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t index = static_cast<size_t>(op);
    ++calls_[index];
    names_[index].push_back(name ? name : "");
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->op != op) continue;
        if (it->matches) {
            // Calls without a name pass by a matching rule, so operations checked without one can
            // be failed through FailNth alone.
            if (name && it->matches(name)) return it->error;
            continue;
        }
        if (it->countdown > 0) {
            --it->countdown;
            continue;
        }
        // Copied out first, because erasing the rule ends the life of what the iterator points to.
        const int32_t error = it->error;
        if (!it->repeat) rules_.erase(it);
        return error;
    }
    return kErrorSuccess;
}

// Successful opens alone are counted, to be balanced by successful closes. The counter is atomic
// because this runs after Check has let go of mutex_.
int32_t FaultHost::Opened(int32_t result, std::atomic<int>& counter) {
    if (result == kErrorSuccess) ++counter;
    return result;
}

int32_t FaultHost::RegCreateKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) {
    // The comma expression clears the handle and then returns e, so a refused call leaves no stale
    // handle behind. The inner host is not reached and nothing is counted as open.
    if (int32_t e = Check(HostOp::RegCreateKeyEx, subkey)) return *out = nullptr, e;
    return Opened(inner().RegCreateKeyEx(parent, subkey, options, access, out), open_keys_);
}
int32_t FaultHost::RegOpenKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) {
    if (int32_t e = Check(HostOp::RegOpenKeyEx, subkey)) return *out = nullptr, e;
    return Opened(inner().RegOpenKeyEx(parent, subkey, options, access, out), open_keys_);
}
int32_t FaultHost::RegOpenKey(HKey parent, const char* subkey, HKey* out) {
    if (int32_t e = Check(HostOp::RegOpenKey, subkey)) return *out = nullptr, e;
    return Opened(inner().RegOpenKey(parent, subkey, out), open_keys_);
}
int32_t FaultHost::RegQueryValueEx(HKey key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size) {
    if (int32_t e = Check(HostOp::RegQueryValueEx, name)) return e;
    return inner().RegQueryValueEx(key, name, type, data, size);
}
int32_t FaultHost::RegPeekValue(HKey, const char*, const char* name, uint32_t*, uint8_t*, uint32_t*) {
    // Never answered: the faults a test arranges are for the reads a peek
    // would stand in for, which then run.
    if (int32_t e = Check(HostOp::RegPeekValue, name)) return e;
    return kErrorNotSupported;
}
int32_t FaultHost::RegSetValueEx(HKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) {
    if (int32_t e = Check(HostOp::RegSetValueEx, name)) return e;
    return inner().RegSetValueEx(key, name, type, data, size);
}
int32_t FaultHost::RegDeleteValue(HKey key, const char* name) {
    if (int32_t e = Check(HostOp::RegDeleteValue, name)) return e;
    return inner().RegDeleteValue(key, name);
}
int32_t FaultHost::RegEnumKeyEx(HKey key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write) {
    if (int32_t e = Check(HostOp::RegEnumKeyEx)) return e;
    return inner().RegEnumKeyEx(key, index, name, name_length, last_write);
}
int32_t FaultHost::RegEnumKey(HKey key, uint32_t index, char* name, uint32_t name_size) {
    if (int32_t e = Check(HostOp::RegEnumKey)) return e;
    return inner().RegEnumKey(key, index, name, name_size);
}
int32_t FaultHost::RegEnumValue(HKey key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type,
                                uint8_t* data, uint32_t* data_size) {
    if (int32_t e = Check(HostOp::RegEnumValue)) return e;
    return inner().RegEnumValue(key, index, name, name_length, type, data, data_size);
}
int32_t FaultHost::RegDeleteKey(HKey parent, const char* subkey) {
    if (int32_t e = Check(HostOp::RegDeleteKey, subkey)) return e;
    return inner().RegDeleteKey(parent, subkey);
}
int32_t FaultHost::RegCloseKey(HKey key) {
    // The result is dropped on purpose of the count: a rule for this operation is used up but
    // cannot stop the close, so open_keys_ keeps following the inner host.
    Check(HostOp::RegCloseKey);
    const int32_t result = inner().RegCloseKey(key);
    if (result == kErrorSuccess) --open_keys_;
    return result;
}
int32_t FaultHost::RegNotifyChangeKeyValue(HKey key, bool watch_subtree, uint32_t filter, HObject event,
                                           bool asynchronous) {
    if (int32_t e = Check(HostOp::RegNotifyChangeKeyValue)) return e;
    return inner().RegNotifyChangeKeyValue(key, watch_subtree, filter, event, asynchronous);
}
int32_t FaultHost::CreateMutex(const char* name, HObject* out) {
    if (int32_t e = Check(HostOp::CreateMutex, name)) return *out = nullptr, e;
    return Opened(inner().CreateMutex(name, out), open_objects_);
}
int32_t FaultHost::ReleaseMutex(HObject mutex) {
    // A refusal returns before the inner release, so a mutex the caller holds stays held.
    if (int32_t e = Check(HostOp::ReleaseMutex)) return e;
    return inner().ReleaseMutex(mutex);
}
int32_t FaultHost::CreateEvent(HObject* out) {
    if (int32_t e = Check(HostOp::CreateEvent)) return *out = nullptr, e;
    return Opened(inner().CreateEvent(out), open_objects_);
}
int32_t FaultHost::SetEvent(HObject event) {
    if (int32_t e = Check(HostOp::SetEvent)) return e;
    return inner().SetEvent(event);
}
int32_t FaultHost::CreateThread(ThreadBody body, void* arg, HObject* out) {
    // On a refusal body is not run at all. Threads, events and mutexes share the one count of open
    // objects.
    if (int32_t e = Check(HostOp::CreateThread)) return *out = nullptr, e;
    return Opened(inner().CreateThread(body, arg, out), open_objects_);
}
uint32_t FaultHost::WaitForSingleObject(HObject object, uint32_t timeout_ms) {
    // The real wait still takes place when a failure is due, and just its result is replaced. A
    // mutex may therefore have been acquired although the caller is told kWaitFailed. Check has
    // released mutex_ by then, so a long wait does not block other threads' calls.
    const bool fail = Check(HostOp::WaitForSingleObject) != kErrorSuccess;
    const uint32_t result = inner().WaitForSingleObject(object, timeout_ms);
    return fail ? kWaitFailed : result;
}
uint32_t FaultHost::WaitForMultipleObjects(uint32_t count, const HObject* objects, uint32_t timeout_ms) {
    // Unlike the single wait, a refusal here returns at once without waiting.
    if (Check(HostOp::WaitForMultipleObjects)) return kWaitFailed;
    return inner().WaitForMultipleObjects(count, objects, timeout_ms);
}
int32_t FaultHost::CloseHandle(HObject object) {
    Check(HostOp::CloseHandle);
    const int32_t result = inner().CloseHandle(object);
    if (result == kErrorSuccess) --open_objects_;
    return result;
}
uint32_t FaultHost::GetCurrentDirectory(uint32_t size, char* buffer) {
    // The function returns a length, so a failure shows as 0 and the rule's error code is lost.
    if (Check(HostOp::GetCurrentDirectory)) return 0;
    return inner().GetCurrentDirectory(size, buffer);
}
int32_t FaultHost::SetCurrentDirectory(const char* path) {
    if (int32_t e = Check(HostOp::SetCurrentDirectory, path)) return e;
    return inner().SetCurrentDirectory(path);
}
int32_t FaultHost::FindFirstFile(const char* pattern, char name[kMaxPath], HFind* out) {
    if (int32_t e = Check(HostOp::FindFirstFile, pattern)) return *out = nullptr, e;
    // Search handles are not counted, so one left open does not show in either count.
    return inner().FindFirstFile(pattern, name, out);
}
int32_t FaultHost::FindNextFile(HFind find, char name[kMaxPath]) {
    if (int32_t e = Check(HostOp::FindNextFile)) return e;
    return inner().FindNextFile(find, name);
}
uint32_t FaultHost::GetFullPathName(const char* name, uint32_t size, char* buffer) {
    if (Check(HostOp::GetFullPathName, name)) return 0;
    return inner().GetFullPathName(name, size, buffer);
}

}  // namespace zc::test
