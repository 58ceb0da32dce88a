// SPDX-License-Identifier: MIT
// The registry of the POSIX host: the two roots' stores, the key handles
// and change notification. Each call checks its arguments and hands over to
// the store of the key's root.
#pragma once

#include <memory>

#include "host/host.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/host_locations.h"
#include "platform/posix/kernel_objects.h"
#include "platform/posix/notifier.h"
#include "platform/posix/registry_store.h"

namespace zc::posix {

class PosixRegistry {
public:
    PosixRegistry(const StoreFiles& user, const StoreFiles& machine) : user_(user), machine_(machine) {}
    // Handles go before the notifier, the notifier before the stores it reads.
    ~PosixRegistry() { keys_.Clear(); }
    PosixRegistry(const PosixRegistry&) = delete;
    PosixRegistry& operator=(const PosixRegistry&) = delete;

    // create: RegCreateKeyEx, else RegOpenKeyEx.
    int32_t OpenKey(HKey parent, const char* subkey, uint32_t options, uint32_t access, bool create, HKey* out);
    // RegOpenKey: the widest access allowed.
    int32_t OpenKey(HKey parent, const char* subkey, HKey* out);
    int32_t QueryValue(HKey key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size);
    int32_t SetValue(HKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size);
    int32_t DeleteValue(HKey key, const char* name);
    int32_t EnumKey(HKey key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write);
    int32_t EnumValue(HKey key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type, uint8_t* data,
                      uint32_t* data_size);
    int32_t DeleteKey(HKey parent, const char* subkey);
    int32_t CloseKey(HKey key);
    // event: the event handle's object, null when it is none.
    int32_t NotifyChange(HKey key, bool watch_subtree, uint32_t filter, const std::shared_ptr<EventObject>& event,
                         bool asynchronous);
    void BeginWriteGroup(HKey root);
    int32_t EndWriteGroup(HKey root);

    // Why root's store was last refused as untrustworthy; empty when it
    // was not (or root is neither of the two).
    std::string Refusal(HKey root);

    // Signals notified events on the threads that wait for them.
    WaitSignaller& signaller() { return notifier_; }

private:
    RegistryStore* Root(HKey key);
    std::shared_ptr<KeyObject> Key(HKey key);

    RegistryStore user_;
    RegistryStore machine_;
    Notifier notifier_;  // after the stores: stopped before them
    HandleTable<KeyObject, HKey> keys_;
};

}  // namespace zc::posix
