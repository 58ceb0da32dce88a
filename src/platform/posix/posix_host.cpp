// SPDX-License-Identifier: MIT
// The POSIX host: each service handed to the collaborator that keeps its
// state (the registry, the kernel objects, the directory searches) or to
// the file system functions.
#include "platform/posix/posix_host.h"

#include <mutex>

#include "platform/posix/file_system.h"
#include "platform/posix/host_locations.h"
#include "platform/posix/object_table.h"
#include "platform/posix/posix_registry.h"

namespace zc {

namespace posix {

namespace {

// Implements the Host interface by forwarding each call to the registry, the object table, the
// directory searches or a file system function. The collaborators meet in three places: the object
// table waits with the registry's signaller, change notification turns an event handle into its
// object, and a store refusal may come from the lock or from the store. The library lock below is
// a static, shared by all hosts made here, while the rest of the state belongs to one host. Hosts
// are made either for a given directory or once for the process at the default locations.
std::recursive_mutex& LibraryLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Adds no locking around the forwarded calls, so what threads may do at the same time is decided
// by the collaborator that gets the call.
class PosixHost final : public Host {
public:
    explicit PosixHost(const HostLocations& at)
        : registry_(at.user, at.machine), objects_(at.lock_directory, &registry_.signaller()) {}

    // ---- Registry -------------------------------------------------------
    int32_t RegCreateKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access,
                           HKey* out) override {
        // The flag before out is all that separates creating from opening: true here, false in
        // RegOpenKeyEx.
        return registry_.OpenKey(parent, subkey, options, access, true, out);
    }
    int32_t RegOpenKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) override {
        return registry_.OpenKey(parent, subkey, options, access, false, out);
    }
    int32_t RegOpenKey(HKey parent, const char* subkey, HKey* out) override {
        return registry_.OpenKey(parent, subkey, out);
    }
    int32_t RegQueryValueEx(HKey key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size) override {
        return registry_.QueryValue(key, name, type, data, size);
    }
    int32_t RegSetValueEx(HKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) override {
        return registry_.SetValue(key, name, type, data, size);
    }
    int32_t RegDeleteValue(HKey key, const char* name) override { return registry_.DeleteValue(key, name); }
    int32_t RegEnumKeyEx(HKey key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write) override {
        return registry_.EnumKey(key, index, name, name_length, last_write);
    }
    int32_t RegEnumKey(HKey key, uint32_t index, char* name, uint32_t name_size) override {
        // EnumKey takes the length by pointer, but this call gets the buffer size by value. The
        // local copy takes whatever is written back, so the caller learns neither the length nor,
        // through the null pointer, the last write time.
        uint32_t length = name_size;
        return registry_.EnumKey(key, index, name, &length, nullptr);
    }
    int32_t RegEnumValue(HKey key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type, uint8_t* data,
                         uint32_t* data_size) override {
        return registry_.EnumValue(key, index, name, name_length, type, data, data_size);
    }
    int32_t RegDeleteKey(HKey parent, const char* subkey) override { return registry_.DeleteKey(parent, subkey); }
    int32_t RegCloseKey(HKey key) override { return registry_.CloseKey(key); }
    int32_t RegNotifyChangeKeyValue(HKey key, bool watch_subtree, uint32_t filter, HObject event,
                                    bool asynchronous) override {
        // Event handles live in objects_, which the registry cannot see, so the handle is resolved
        // here. A handle of another kind, such as a mutex, arrives as a null event. The shared_ptr
        // lets the registry hold the event independently of its handle.
        return registry_.NotifyChange(key, watch_subtree, filter, objects_.Event(event), asynchronous);
    }
    void BeginWriteGroup(HKey root) override { registry_.BeginWriteGroup(root); }
    int32_t EndWriteGroup(HKey root) override { return registry_.EndWriteGroup(root); }

    // ---- Kernel objects -----------------------------------------------
    int32_t CreateMutex(const char* name, HObject* out) override { return objects_.CreateMutex(name, out); }
    int32_t ReleaseMutex(HObject mutex) override { return objects_.ReleaseMutex(mutex); }
    int32_t CreateEvent(HObject* out) override { return objects_.CreateEvent(out); }
    int32_t SetEvent(HObject event) override { return objects_.SetEvent(event); }
    int32_t CreateThread(ThreadBody body, void* arg, HObject* out) override {
        return objects_.CreateThread(body, arg, out);
    }
    uint32_t WaitForSingleObject(HObject object, uint32_t timeout_ms) override {
        return objects_.WaitForSingleObject(object, timeout_ms);
    }
    uint32_t WaitForMultipleObjects(uint32_t count, const HObject* objects, uint32_t timeout_ms) override {
        return objects_.WaitForMultipleObjects(count, objects, timeout_ms);
    }
    // Takes handles from objects_ alone; registry keys and directory searches have their own
    // tables and are closed by RegCloseKey and FindClose.
    int32_t CloseHandle(HObject object) override { return objects_.CloseHandle(object); }
    // The thread that entered must also be the one to leave, once for each time it entered.
    void EnterLibraryLock() override { LibraryLock().lock(); }
    void LeaveLibraryLock() override { LibraryLock().unlock(); }

    // ---- File system ----------------------------------------------------
    uint32_t GetCurrentDirectory(uint32_t size, char* buffer) override { return CurrentDirectory(size, buffer); }
    int32_t SetCurrentDirectory(const char* path) override { return ChangeDirectory(path); }
    int32_t FindFirstFile(const char* pattern, char name[kMaxPath], HFind* out) override {
        return searches_.FindFirst(pattern, name, out);
    }
    int32_t FindNextFile(HFind find, char name[kMaxPath]) override { return searches_.FindNext(find, name); }
    int32_t FindClose(HFind find) override { return searches_.Close(find); }
    uint32_t GetFullPathName(const char* name, uint32_t size, char* buffer) override {
        return FullPathName(name, size, buffer);
    }

    // ---- Store trust ----------------------------------------------------
    uint32_t DescribeStoreRefusal(HKey root, uint32_t size, char* buffer) override {
        // A start takes the lock before it reads the user's store.
        std::string refusal = root == RootCurrentUser() ? objects_.LockRefusal() : std::string();
        // A lock refusal takes precedence for the current user's root; for another root the string
        // is still empty, so the store's own reason is used.
        if (refusal.empty()) refusal = registry_.Refusal(root);
        // With no refusal the result is 0 and buffer is left untouched.
        return refusal.empty() ? 0 : CopyOut(refusal, size, buffer);
    }

private:
    // Must stay declared before objects_, which is built with a pointer to this registry's
    // signaller. Members are destroyed in reverse order, so the object table is gone before the
    // signaller it waits with.
    PosixRegistry registry_;
    ObjectTable objects_;
    FileSearches searches_;
};

}  // namespace

}  // namespace posix

// Each call builds a separate host owned by the caller, with its own handle tables: a handle must
// go back to the host that issued it.
std::unique_ptr<Host> CreatePosixHost(const std::string& directory) {
    return std::make_unique<posix::PosixHost>(posix::LocationsInDirectory(directory));
}

// The first call builds the host, and threads arriving meanwhile wait for it, so all get the same
// one. The default locations are worked out only then; later changes to them do not move this
// host.
Host& PlatformHost() {
    // Never destroyed: threads of the process may use it until the very end.
    static Host* const host = new posix::PosixHost(posix::DefaultLocations());
    return *host;
}

}  // namespace zc
