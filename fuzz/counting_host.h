// SPDX-License-Identifier: MIT
// A host that forwards every call and counts the registry keys opened and
// not yet closed, so that a fuzz target can tell that a call left nothing
// open. Keeps nothing per call: it runs for millions of inputs.
#pragma once

#include <atomic>

#include "host/host.h"

namespace zc::fuzz {

class CountingHost final : public Host {
public:
    explicit CountingHost(Host& inner) : inner_(inner) {}

    int OpenKeys() const { return open_keys_.load(); }

    int32_t RegCreateKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) override {
        return Opened(inner_.RegCreateKeyEx(parent, subkey, options, access, out));
    }
    int32_t RegOpenKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) override {
        return Opened(inner_.RegOpenKeyEx(parent, subkey, options, access, out));
    }
    int32_t RegOpenKey(HKey parent, const char* subkey, HKey* out) override {
        return Opened(inner_.RegOpenKey(parent, subkey, out));
    }
    int32_t RegCloseKey(HKey key) override {
        const int32_t result = inner_.RegCloseKey(key);
        if (result == kErrorSuccess && key != RootCurrentUser() && key != RootLocalMachine()) --open_keys_;
        return result;
    }

    int32_t RegQueryValueEx(HKey key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size) override {
        return inner_.RegQueryValueEx(key, name, type, data, size);
    }
    int32_t RegSetValueEx(HKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) override {
        return inner_.RegSetValueEx(key, name, type, data, size);
    }
    int32_t RegDeleteValue(HKey key, const char* name) override { return inner_.RegDeleteValue(key, name); }
    int32_t RegEnumKeyEx(HKey key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write) override {
        return inner_.RegEnumKeyEx(key, index, name, name_length, last_write);
    }
    int32_t RegEnumKey(HKey key, uint32_t index, char* name, uint32_t name_size) override {
        return inner_.RegEnumKey(key, index, name, name_size);
    }
    int32_t RegEnumValue(HKey key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type, uint8_t* data,
                         uint32_t* data_size) override {
        return inner_.RegEnumValue(key, index, name, name_length, type, data, data_size);
    }
    int32_t RegDeleteKey(HKey parent, const char* subkey) override { return inner_.RegDeleteKey(parent, subkey); }
    int32_t RegNotifyChangeKeyValue(HKey key, bool watch_subtree, uint32_t filter, HObject event,
                                    bool asynchronous) override {
        return inner_.RegNotifyChangeKeyValue(key, watch_subtree, filter, event, asynchronous);
    }

    int32_t CreateMutex(const char* name, HObject* out) override { return inner_.CreateMutex(name, out); }
    int32_t ReleaseMutex(HObject mutex) override { return inner_.ReleaseMutex(mutex); }
    int32_t CreateEvent(HObject* out) override { return inner_.CreateEvent(out); }
    int32_t SetEvent(HObject event) override { return inner_.SetEvent(event); }
    int32_t CreateThread(ThreadBody body, void* arg, HObject* out) override {
        return inner_.CreateThread(body, arg, out);
    }
    uint32_t WaitForSingleObject(HObject object, uint32_t timeout_ms) override {
        return inner_.WaitForSingleObject(object, timeout_ms);
    }
    uint32_t WaitForMultipleObjects(uint32_t count, const HObject* objects, uint32_t timeout_ms) override {
        return inner_.WaitForMultipleObjects(count, objects, timeout_ms);
    }
    int32_t CloseHandle(HObject object) override { return inner_.CloseHandle(object); }
    void EnterLibraryLock() override { inner_.EnterLibraryLock(); }
    void LeaveLibraryLock() override { inner_.LeaveLibraryLock(); }

    uint32_t GetCurrentDirectory(uint32_t size, char* buffer) override {
        return inner_.GetCurrentDirectory(size, buffer);
    }
    int32_t SetCurrentDirectory(const char* path) override { return inner_.SetCurrentDirectory(path); }
    int32_t FindFirstFile(const char* pattern, char name[kMaxPath], HFind* out) override {
        return inner_.FindFirstFile(pattern, name, out);
    }
    int32_t FindNextFile(HFind find, char name[kMaxPath]) override { return inner_.FindNextFile(find, name); }
    int32_t FindClose(HFind find) override { return inner_.FindClose(find); }
    uint32_t GetFullPathName(const char* name, uint32_t size, char* buffer) override {
        return inner_.GetFullPathName(name, size, buffer);
    }

private:
    int32_t Opened(int32_t result) {
        if (result == kErrorSuccess) ++open_keys_;
        return result;
    }

    Host& inner_;
    std::atomic<int> open_keys_{0};
};

}  // namespace zc::fuzz
