// SPDX-License-Identifier: MIT
#include "platform/posix/host/posix_registry.h"

#include <string_view>

#include "platform/posix/store/key_access.h"
#include "platform/posix/store/reg_names.h"

namespace zc::posix {

namespace {

// Turns registry calls on handles into calls on the store that holds the key. Key resolves a
// handle, either a predefined root or an entry of the handle table, to a KeyObject whose store
// does the work; here only arguments are checked and failures turned into Win32 codes.
// Notification also goes through the notifier, which keeps its own reference to the key until the
// change, or until RegCloseKey cancels it.
constexpr uint32_t kNotifyThreadAgnostic = 0x10000000;
constexpr uint32_t kNotifyFilters = 0xF;  // name, attributes, last set, security

// Makes a null name and an empty one the same to the store, and avoids building a string_view from
// null, which is undefined.
std::string_view Name(const char* name) { return name ? std::string_view(name) : std::string_view{}; }

}  // namespace

// Null for a handle that is neither predefined root; callers use that to tell roots from opened
// keys.
RegistryStore* PosixRegistry::Root(HKey key) {
    if (key == RootCurrentUser()) return &user_;
    if (key == RootLocalMachine()) return &machine_;
    return nullptr;
}

std::string PosixRegistry::Failure(HKey root) {
    RegistryStore* store = Root(root);
    return store ? store->Failure() : std::string();
}

// Roots are tried first, as they are not entries of keys_. The shared_ptr keeps the key object
// alive for the whole call, even if another thread closes the handle meanwhile.
std::shared_ptr<KeyObject> PosixRegistry::Key(HKey key) {
    if (RegistryStore* root = Root(key)) return root->root();
    return keys_.Find(key);
}

int32_t PosixRegistry::OpenKey(HKey parent, const char* subkey, uint32_t options, uint32_t access, bool create,
                               HKey* out) {
    if (!out) return kErrorInvalidParameter;
    *out = nullptr;
    auto k = Key(parent);
    if (!k) return kErrorInvalidHandle;
    // Checked after the handle, so a bad parent with bad options answers kErrorInvalidHandle.
    if (options != 0) return kErrorNotSupported;  // volatile keys and links are not kept
    std::shared_ptr<KeyObject> opened;
    int32_t rc = k->store->Open(*k, Name(subkey), access, create, &opened);
    if (rc != kErrorSuccess) return rc;
    *out = keys_.Add(std::move(opened));
    return kErrorSuccess;
}

int32_t PosixRegistry::RegOpenKey(HKey parent, const char* subkey, HKey* out) {
    return OpenKey(parent, subkey, 0, kMaximumAllowed, false, out);
}

int32_t PosixRegistry::RegQueryValueEx(HKey key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size) {
    auto k = Key(key);
    if (!k) return kErrorInvalidHandle;
    // A buffer without a size has no known capacity. Null data is let through, with or without a
    // size.
    if (data && !size) return kErrorInvalidParameter;
    return k->store->QueryValue(*k, Name(name), type, data, size);
}

int32_t PosixRegistry::RegPeekValue(HKey root, const char* subkey, const char* name, uint32_t* type, uint8_t* data,
                                    uint32_t* size) {
    RegistryStore* store = Root(root);
    // Takes the predefined roots only, since it works without a key object. Even a buffer without
    // a size answers kErrorNotSupported here, where RegQueryValueEx answers
    // kErrorInvalidParameter.
    if (!store || (data && !size)) return kErrorNotSupported;
    return store->PeekValue(Name(subkey), Name(name), type, data, size);
}

int32_t PosixRegistry::RegSetValueEx(HKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) {
    auto k = Key(key);
    if (!k) return kErrorInvalidHandle;
    // Null data with size 0 is accepted and written as an empty value.
    if (!data && size) return kErrorInvalidParameter;
    std::string_view value_name = Name(name);
    if (value_name.size() > kMaxValueNameLength) return kErrorInvalidParameter;
    std::string_view bytes = data ? std::string_view(reinterpret_cast<const char*>(data), size) : std::string_view{};
    return k->store->SetValue(*k, value_name, type, bytes);
}

int32_t PosixRegistry::RegDeleteValue(HKey key, const char* name) {
    auto k = Key(key);
    if (!k) return kErrorInvalidHandle;
    return k->store->DeleteValue(*k, Name(name));
}

int32_t PosixRegistry::RegEnumKeyEx(HKey key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write) {
    auto k = Key(key);
    if (!k) return kErrorInvalidHandle;
    if (!name || !name_length) return kErrorInvalidParameter;
    return k->store->EnumKey(*k, index, name, name_length, last_write);
}

int32_t PosixRegistry::RegEnumValue(HKey key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type,
                                 uint8_t* data, uint32_t* data_size) {
    auto k = Key(key);
    if (!k) return kErrorInvalidHandle;
    if (!name || !name_length || (data && !data_size)) return kErrorInvalidParameter;
    return k->store->EnumValue(*k, index, name, name_length, type, data, data_size);
}

int32_t PosixRegistry::RegDeleteKey(HKey parent, const char* subkey) {
    auto k = Key(parent);
    if (!k) return kErrorInvalidHandle;
    // Unlike the other calls, null is not treated as an empty name: it is refused here, while an
    // empty subkey is left to the store to judge.
    if (!subkey) return kErrorInvalidParameter;
    return k->store->DeleteKey(*k, subkey);
}

int32_t PosixRegistry::RegCloseKey(HKey key) {
    // Root handles are never given up: closing one succeeds, does nothing and leaves its
    // notifications armed.
    if (Root(key)) return kErrorSuccess;
    std::shared_ptr<KeyObject> k = keys_.Take(key);
    if (!k) return kErrorInvalidHandle;
    k->store->Forget(*k);
    // Cancel matches registrations by the object's address, signals their events and drops them.
    // The local k keeps that object alive until this is done.
    notifier_.Cancel(k.get());
    return kErrorSuccess;
}

int32_t PosixRegistry::NotifyChange(HKey key, bool watch_subtree, uint32_t filter,
                                    const std::shared_ptr<EventObject>& event, bool asynchronous) {
    auto k = Key(key);
    if (!k) return kErrorInvalidHandle;
    // Unknown bits are refused: 0x10000004 passes, 0x10 does not.
    if (filter & ~(kNotifyFilters | kNotifyThreadAgnostic)) return kErrorInvalidParameter;
    int32_t rc = k->store->CheckNotifyAccess(*k);
    if (rc != kErrorSuccess) return rc;
    if (!asynchronous) {
        // Returns at the change itself; event is not used.
        std::shared_ptr<EventObject> own;
        // A private event, so that no other waiter can consume the signal this call blocks on.
        if ((rc = EventObject::Create(&own)) != kErrorSuccess) return rc;
        if ((rc = notifier_.Arm(k, watch_subtree, filter, own)) != kErrorSuccess) return rc;
        // Loops until the signal is really consumed, not merely seen as readable. There is no
        // timeout; besides a change, closing this key from another thread ends the wait through
        // Cancel, also with kErrorSuccess.
        while (!(WaitReadable(own->fd(), kInfinite) && own->TryConsume())) {
        }
        return kErrorSuccess;
    }
    if (!event) return kErrorInvalidHandle;
    // Returns once armed. Arming again with the same key object, event, subtree flag and filter
    // while one is pending adds no second registration.
    return notifier_.Arm(k, watch_subtree, filter, event);
}

void PosixRegistry::BeginWriteGroup(HKey root) {
    if (RegistryStore* store = Root(root)) store->BeginGroup();
}

int32_t PosixRegistry::EndWriteGroup(HKey root) {
    RegistryStore* store = Root(root);
    // A handle other than the two roots began no group, so ending one there succeeds.
    return store ? store->EndGroup() : kErrorSuccess;
}

}  // namespace zc::posix
