// SPDX-License-Identifier: MIT
// The registry of the POSIX host: the two roots' stores, the key handles
// and change notification. Each call checks its arguments and hands over to
// the store of the key's root.
#pragma once

#include <memory>

#include "host/host.h"
#include "platform/posix/process/handle_table.h"
#include "platform/posix/files/host_locations.h"
#include "platform/posix/objects/kernel_objects.h"
#include "platform/posix/notify/notifier.h"
#include "platform/posix/store/registry_store.h"

namespace zc::posix {

class PosixRegistry {
public:
    PosixRegistry(const StoreFiles& user, const StoreFiles& machine) : user_(user), machine_(machine) {}
    // Handles go before the notifier, the notifier before the stores it reads.
    ~PosixRegistry() { keys_.Clear(); }
    PosixRegistry(const PosixRegistry&) = delete;
    PosixRegistry& operator=(const PosixRegistry&) = delete;

    // The registry's host operations, named and typed as the host's
    // (host/host.h); PosixHost hands each on unchanged.
    int32_t RegCreateKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) {
        return OpenKey(parent, subkey, options, access, true, out);
    }
    int32_t RegOpenKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) {
        return OpenKey(parent, subkey, options, access, false, out);
    }
    // The widest access allowed.
    int32_t RegOpenKey(HKey parent, const char* subkey, HKey* out);
    int32_t RegQueryValueEx(HKey key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size);
    int32_t RegPeekValue(HKey root, const char* subkey, const char* name, uint32_t* type, uint8_t* data,
                         uint32_t* size);
    int32_t RegSetValueEx(HKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size);
    int32_t RegDeleteValue(HKey key, const char* name);
    int32_t RegEnumKeyEx(HKey key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write);
    int32_t RegEnumKey(HKey key, uint32_t index, char* name, uint32_t name_size) {
        uint32_t length = name_size;
        return RegEnumKeyEx(key, index, name, &length, nullptr);
    }
    int32_t RegEnumValue(HKey key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type, uint8_t* data,
                         uint32_t* data_size);
    int32_t RegDeleteKey(HKey parent, const char* subkey);
    int32_t RegCloseKey(HKey key);
    // event: the event handle's object, null when it is none.
    int32_t NotifyChange(HKey key, bool watch_subtree, uint32_t filter, const std::shared_ptr<EventObject>& event,
                         bool asynchronous);
    void BeginWriteGroup(HKey root);
    int32_t EndWriteGroup(HKey root);

    // Why root's store last failed (RegistryStore::Failure); empty when
    // it did not (or root is neither of the two).
    std::string Failure(HKey root);

    // Signals notified events on the threads that wait for them.
    WaitSignaller& signaller() { return notifier_; }

private:
    // create: RegCreateKeyEx, else RegOpenKeyEx.
    int32_t OpenKey(HKey parent, const char* subkey, uint32_t options, uint32_t access, bool create, HKey* out);
    RegistryStore* Root(HKey key);
    std::shared_ptr<KeyObject> Key(HKey key);

    RegistryStore user_;
    RegistryStore machine_;
    Notifier notifier_;  // after the stores: stopped before them
    HandleTable<KeyObject, HKey> keys_;
};

}  // namespace zc::posix
