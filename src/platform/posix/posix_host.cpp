// SPDX-License-Identifier: MIT
#include "platform/posix/posix_host.h"

#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/posix/file_system.h"
#include "platform/posix/host_locations.h"
#include "platform/posix/kernel_objects.h"
#include "platform/posix/notifier.h"
#include "platform/posix/reg_names.h"
#include "platform/posix/registry_store.h"

namespace zc {

namespace posix {

namespace {

constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr uint32_t kNotifyThreadAgnostic = 0x10000000;
constexpr uint32_t kNotifyFilters = 0xF;  // name, attributes, last set, security
constexpr uint32_t kMaximumWaitObjects = 64;

// Handle values are never reused within a process, so a stale handle finds
// nothing rather than somebody else's object. They are multiples of four
// from 64 Ki: never null, never a root pseudo-handle.
uintptr_t NextHandleValue() {
    static std::atomic<uintptr_t> next{0x10000};
    return next.fetch_add(4, std::memory_order_relaxed);
}

// The lock file name of a mutex name: safe characters kept, the rest
// escaped, so that no name can leave the lock directory.
std::string LockFileName(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string file;
    for (unsigned char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || (c == '.' && !file.empty());
        if (plain) {
            file += static_cast<char>(c);
        } else {
            file += '%';
            file += kHex[c >> 4];
            file += kHex[c & 15];
        }
    }
    return file + ".lock";
}

// In a directory everyone may write, anyone could make the lock file first
// and hold it for ever: no lock is ever taken there.
bool WorldWritable(const std::string& directory) {
    struct stat st {};
    return stat(directory.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) != 0;
}

std::recursive_mutex& LibraryLock() {
    static std::recursive_mutex lock;
    return lock;
}

class PosixHost final : public Host {
public:
    explicit PosixHost(HostLocations locations)
        : locations_(std::move(locations)), user_(locations_.user), machine_(locations_.machine) {}

    ~PosixHost() override {
        // Handles go before the notifier, the notifier before the stores it reads.
        {
            std::lock_guard lock(handles_mutex_);
            keys_.clear();
            objects_.clear();
            finds_.clear();
        }
    }

    // ---- Registry -------------------------------------------------------
    int32_t RegCreateKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access,
                           HKey* out) override {
        return OpenKey(parent, subkey, options, access, true, out);
    }

    int32_t RegOpenKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) override {
        return OpenKey(parent, subkey, options, access, false, out);
    }

    int32_t RegOpenKey(HKey parent, const char* subkey, HKey* out) override {
        return OpenKey(parent, subkey, 0, kMaximumAllowed, false, out);
    }

    int32_t RegQueryValueEx(HKey key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size) override {
        auto k = Key(key);
        if (!k) return kErrorInvalidHandle;
        if (data && !size) return kErrorInvalidParameter;
        return k->store->QueryValue(*k, Name(name), type, data, size);
    }

    int32_t RegSetValueEx(HKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) override {
        auto k = Key(key);
        if (!k) return kErrorInvalidHandle;
        if (!data && size) return kErrorInvalidParameter;
        std::string_view value_name = Name(name);
        if (value_name.size() > kMaxValueNameLength) return kErrorInvalidParameter;
        std::string_view bytes = data ? std::string_view(reinterpret_cast<const char*>(data), size) : std::string_view{};
        return k->store->SetValue(*k, value_name, type, bytes);
    }

    int32_t RegDeleteValue(HKey key, const char* name) override {
        auto k = Key(key);
        if (!k) return kErrorInvalidHandle;
        return k->store->DeleteValue(*k, Name(name));
    }

    int32_t RegEnumKeyEx(HKey key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write) override {
        auto k = Key(key);
        if (!k) return kErrorInvalidHandle;
        if (!name || !name_length) return kErrorInvalidParameter;
        return k->store->EnumKey(*k, index, name, name_length, last_write);
    }

    int32_t RegEnumKey(HKey key, uint32_t index, char* name, uint32_t name_size) override {
        uint32_t length = name_size;
        return RegEnumKeyEx(key, index, name, &length, nullptr);
    }

    int32_t RegEnumValue(HKey key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type, uint8_t* data,
                         uint32_t* data_size) override {
        auto k = Key(key);
        if (!k) return kErrorInvalidHandle;
        if (!name || !name_length || (data && !data_size)) return kErrorInvalidParameter;
        return k->store->EnumValue(*k, index, name, name_length, type, data, data_size);
    }

    int32_t RegDeleteKey(HKey parent, const char* subkey) override {
        auto k = Key(parent);
        if (!k) return kErrorInvalidHandle;
        if (!subkey) return kErrorInvalidParameter;
        return k->store->DeleteKey(*k, subkey);
    }

    int32_t RegCloseKey(HKey key) override {
        if (Root(key)) return kErrorSuccess;
        std::shared_ptr<KeyObject> k;
        {
            std::lock_guard lock(handles_mutex_);
            auto it = keys_.find(reinterpret_cast<uintptr_t>(key));
            if (it == keys_.end()) return kErrorInvalidHandle;
            k = std::move(it->second);
            keys_.erase(it);
        }
        k->store->Forget(*k);
        notifier_.Cancel(k.get());
        return kErrorSuccess;
    }

    int32_t RegNotifyChangeKeyValue(HKey key, bool watch_subtree, uint32_t filter, HObject event,
                                    bool asynchronous) override {
        auto k = Key(key);
        if (!k) return kErrorInvalidHandle;
        if (filter & ~(kNotifyFilters | kNotifyThreadAgnostic)) return kErrorInvalidParameter;
        int32_t rc = k->store->CheckNotifyAccess(*k);
        if (rc != kErrorSuccess) return rc;
        if (!asynchronous) {
            // Returns at the change itself; event is not used.
            std::shared_ptr<EventObject> own;
            if ((rc = EventObject::Create(&own)) != kErrorSuccess) return rc;
            if ((rc = notifier_.Arm(k, watch_subtree, filter, own)) != kErrorSuccess) return rc;
            while (!(WaitReadable(own->fd(), kInfinite) && own->TryConsume())) {
            }
            return kErrorSuccess;
        }
        auto object = Object(event);
        if (!object || object->kind() != HostObject::Kind::kEvent) return kErrorInvalidHandle;
        return notifier_.Arm(k, watch_subtree, filter, std::static_pointer_cast<EventObject>(object));
    }

    void BeginWriteGroup(HKey root) override {
        if (RegistryStore* store = Root(root)) store->BeginGroup();
    }

    void EndWriteGroup(HKey root) override {
        if (RegistryStore* store = Root(root)) store->EndGroup();
    }

    // ---- Kernel objects -----------------------------------------------
    int32_t CreateMutex(const char* name, HObject* out) override {
        if (!out) return kErrorInvalidParameter;
        *out = nullptr;
        std::string_view text = Name(name);
        std::shared_ptr<MutexState> state;
        if (text.empty()) {
            state = std::make_shared<MutexState>(std::string());
        } else {
            if (text.size() >= kMaxPath) return kErrorFilenameTooLong;
            std::lock_guard lock(mutexes_mutex_);
            auto& slot = mutexes_[std::string(text)];
            state = slot.lock();
            if (!state) {
                if (!MakeDirectories(locations_.lock_directory, 0700)) return kErrorPathNotFound;
                if (WorldWritable(locations_.lock_directory)) return kErrorAccessDenied;
                state = std::make_shared<MutexState>(locations_.lock_directory + "/" + LockFileName(text));
                int32_t rc = state->OpenFile();
                if (rc != kErrorSuccess) return rc;
                slot = state;
            }
        }
        *out = AddObject(std::make_shared<MutexObject>(std::move(state)));
        return kErrorSuccess;
    }

    int32_t ReleaseMutex(HObject mutex) override {
        auto object = Object(mutex);
        if (!object || object->kind() != HostObject::Kind::kMutex) return kErrorInvalidHandle;
        return static_cast<MutexObject&>(*object).state().Release();
    }

    int32_t CreateEvent(HObject* out) override {
        if (!out) return kErrorInvalidParameter;
        *out = nullptr;
        std::shared_ptr<EventObject> event;
        int32_t rc = EventObject::Create(&event);
        if (rc != kErrorSuccess) return rc;
        *out = AddObject(std::move(event));
        return kErrorSuccess;
    }

    int32_t SetEvent(HObject event) override {
        auto object = Object(event);
        if (!object || object->kind() != HostObject::Kind::kEvent) return kErrorInvalidHandle;
        static_cast<EventObject&>(*object).Set();
        return kErrorSuccess;
    }

    int32_t CreateThread(ThreadBody body, void* arg, HObject* out) override {
        if (!out || !body) return kErrorInvalidParameter;
        *out = nullptr;
        std::shared_ptr<ThreadObject> thread;
        int32_t rc = ThreadObject::Create(body, arg, &thread);
        if (rc != kErrorSuccess) return rc;
        *out = AddObject(std::move(thread));
        return kErrorSuccess;
    }

    uint32_t WaitForSingleObject(HObject handle, uint32_t timeout_ms) override {
        auto object = Object(handle);
        if (!object) return kWaitFailed;
        switch (object->kind()) {
            case HostObject::Kind::kMutex:
                return static_cast<MutexObject&>(*object).state().Wait(timeout_ms);
            case HostObject::Kind::kThread:
                return static_cast<ThreadObject&>(*object).Wait(timeout_ms);
            case HostObject::Kind::kEvent:
                break;
        }
        HObject one[1] = {handle};
        return WaitForMultipleObjects(1, one, timeout_ms);
    }

    uint32_t WaitForMultipleObjects(uint32_t count, const HObject* handles, uint32_t timeout_ms) override {
        if (count == 0 || count > kMaximumWaitObjects || !handles) return kWaitFailed;
        std::vector<std::shared_ptr<HostObject>> objects;
        std::vector<pollfd> fds;
        for (uint32_t i = 0; i < count; ++i) {
            auto object = Object(handles[i]);
            if (!object) return kWaitFailed;
            // A mutex cannot be polled; the library never waits on one
            // together with anything else.
            if (object->kind() == HostObject::Kind::kMutex) return kWaitFailed;
            int fd = object->kind() == HostObject::Kind::kEvent ? static_cast<EventObject&>(*object).fd()
                                                                 : static_cast<ThreadObject&>(*object).done_fd();
            fds.push_back(pollfd{fd, POLLIN, 0});
            objects.push_back(std::move(object));
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms == kInfinite ? 0 : timeout_ms);
        while (true) {
            int wait = -1;
            if (timeout_ms != kInfinite) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
                wait = left < 0 ? 0 : static_cast<int>(left);
            }
            for (pollfd& p : fds) p.revents = 0;
            int n = poll(fds.data(), fds.size(), wait);
            if (n < 0) {
                if (errno == EINTR) continue;
                return kWaitFailed;
            }
            if (n == 0) return kWaitTimeout;
            // The first signalled object in the order given wins; only it is consumed.
            for (uint32_t i = 0; i < count; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                if (objects[i]->kind() == HostObject::Kind::kThread) return kWaitObject0 + i;
                if (static_cast<EventObject&>(*objects[i]).TryConsume()) return kWaitObject0 + i;
            }
            // Every signal seen was taken by another waiter: wait again.
        }
    }

    int32_t CloseHandle(HObject handle) override {
        std::shared_ptr<HostObject> object;
        {
            std::lock_guard lock(handles_mutex_);
            auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
            if (it == objects_.end()) return kErrorInvalidHandle;
            object = std::move(it->second);
            objects_.erase(it);
        }
        if (object->kind() == HostObject::Kind::kThread) static_cast<ThreadObject&>(*object).Close();
        return kErrorSuccess;
    }

    void EnterLibraryLock() override { LibraryLock().lock(); }
    void LeaveLibraryLock() override { LibraryLock().unlock(); }

    // ---- File system ----------------------------------------------------
    uint32_t GetCurrentDirectory(uint32_t size, char* buffer) override { return CurrentDirectory(size, buffer); }
    int32_t SetCurrentDirectory(const char* path) override { return ChangeDirectory(path); }

    int32_t FindFirstFile(const char* pattern, char name[kMaxPath], HFind* out) override {
        if (!out || !name) return kErrorInvalidParameter;
        *out = nullptr;
        std::unique_ptr<FindResult> result;
        int32_t rc = FindMatches(pattern, &result);
        if (rc != kErrorSuccess) return rc;
        TakeNext(*result, name);
        auto shared = std::shared_ptr<FindResult>(std::move(result));
        uintptr_t value = NextHandleValue();
        std::lock_guard lock(handles_mutex_);
        finds_.emplace(value, std::move(shared));
        *out = reinterpret_cast<HFind>(value);
        return kErrorSuccess;
    }

    int32_t FindNextFile(HFind find, char name[kMaxPath]) override {
        std::shared_ptr<FindResult> result;
        {
            std::lock_guard lock(handles_mutex_);
            auto it = finds_.find(reinterpret_cast<uintptr_t>(find));
            if (it == finds_.end()) return kErrorInvalidHandle;
            result = it->second;
        }
        if (!name) return kErrorInvalidParameter;
        return TakeNext(*result, name);
    }

    int32_t FindClose(HFind find) override {
        std::lock_guard lock(handles_mutex_);
        return finds_.erase(reinterpret_cast<uintptr_t>(find)) ? kErrorSuccess : kErrorInvalidHandle;
    }

    uint32_t GetFullPathName(const char* name, uint32_t size, char* buffer) override {
        return FullPathName(name, size, buffer);
    }

private:
    static std::string_view Name(const char* name) { return name ? std::string_view(name) : std::string_view{}; }

    RegistryStore* Root(HKey key) {
        if (key == RootCurrentUser()) return &user_;
        if (key == RootLocalMachine()) return &machine_;
        return nullptr;
    }

    std::shared_ptr<KeyObject> Key(HKey key) {
        if (RegistryStore* root = Root(key)) return root->root();
        std::lock_guard lock(handles_mutex_);
        auto it = keys_.find(reinterpret_cast<uintptr_t>(key));
        return it == keys_.end() ? nullptr : it->second;
    }

    std::shared_ptr<HostObject> Object(HObject handle) {
        std::lock_guard lock(handles_mutex_);
        auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
        return it == objects_.end() ? nullptr : it->second;
    }

    HObject AddObject(std::shared_ptr<HostObject> object) {
        uintptr_t value = NextHandleValue();
        std::lock_guard lock(handles_mutex_);
        objects_.emplace(value, std::move(object));
        return reinterpret_cast<HObject>(value);
    }

    int32_t OpenKey(HKey parent, const char* subkey, uint32_t options, uint32_t access, bool create, HKey* out) {
        if (!out) return kErrorInvalidParameter;
        *out = nullptr;
        auto k = Key(parent);
        if (!k) return kErrorInvalidHandle;
        if (options != 0) return kErrorNotSupported;  // volatile keys and links are not kept
        std::shared_ptr<KeyObject> opened;
        int32_t rc = k->store->Open(*k, Name(subkey), access, create, &opened);
        if (rc != kErrorSuccess) return rc;
        uintptr_t value = NextHandleValue();
        std::lock_guard lock(handles_mutex_);
        keys_.emplace(value, std::move(opened));
        *out = reinterpret_cast<HKey>(value);
        return kErrorSuccess;
    }

    HostLocations locations_;
    RegistryStore user_;
    RegistryStore machine_;
    Notifier notifier_;  // after the stores: stopped before them

    std::mutex handles_mutex_;
    std::unordered_map<uintptr_t, std::shared_ptr<KeyObject>> keys_;
    std::unordered_map<uintptr_t, std::shared_ptr<HostObject>> objects_;
    std::unordered_map<uintptr_t, std::shared_ptr<FindResult>> finds_;

    std::mutex mutexes_mutex_;
    std::unordered_map<std::string, std::weak_ptr<MutexState>> mutexes_;
};

std::string StateHome() {
    // A relative XDG_STATE_HOME is invalid and to be ignored.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') return xdg;
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    return home + "/.local/state";
}

}  // namespace

bool MakeDirectories(const std::string& directory, mode_t mode) {
    struct stat st {};
    if (stat(directory.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = directory.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(directory.substr(0, slash), mode)) return false;
    if (mkdir(directory.c_str(), mode) != 0) return errno == EEXIST;
    chmod(directory.c_str(), mode);
    return true;
}

HostLocations LocationsInDirectory(const std::string& directory) {
    HostLocations locations;
    locations.user = StoreFiles{directory, directory + "/user.db", directory + "/user.bell", 0700, 0600};
    locations.machine = StoreFiles{directory, directory + "/machine.db", directory + "/machine.bell", 0700, 0644};
    locations.lock_directory = directory;
    return locations;
}

HostLocations DefaultLocations() {
    if (const char* dir = std::getenv("ZC_REGISTRY_DIR"); dir && *dir) return LocationsInDirectory(dir);
    HostLocations locations;
    std::string user = StateHome() + "/zurocontrol";
    const std::string machine = "/var/lib/zurocontrol";
    locations.user = StoreFiles{user, user + "/user.db", user + "/user.bell", 0700, 0600};
    locations.machine = StoreFiles{machine, machine + "/machine.db", machine + "/machine.bell", 0755, 0644};
    locations.lock_directory = user;
    return locations;
}

}  // namespace posix

std::unique_ptr<Host> CreatePosixHost(const std::string& directory) {
    return std::make_unique<posix::PosixHost>(posix::LocationsInDirectory(directory));
}

Host& PlatformHost() {
    // Never destroyed: threads of the process may use it until the very end.
    static Host* const host = new posix::PosixHost(posix::DefaultLocations());
    return *host;
}

}  // namespace zc
