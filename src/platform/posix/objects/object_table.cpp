// SPDX-License-Identifier: MIT
#include "platform/posix/objects/object_table.h"

#include <mutex>
#include <string_view>
#include <vector>

namespace zc::posix {

namespace {
// Carries out create, signal, wait and close on reference-counted kernel objects found by handle.
// A create call builds its object first and enters it in handles_ last, so a failed build leaves
// the caller's handle null. The other calls check an object's kind before casting it, and their
// shared_ptr keeps it alive until they return, even if the handle is closed meanwhile. Mutexes and
// threads wait by their own methods; events and multiple waits go through WaitForAny.
constexpr uint32_t kMaximumWaitObjects = 64;
}

int32_t ObjectTable::CreateMutex(const char* name, HObject* out) {
    if (!out) return kErrorInvalidParameter;
    *out = nullptr;
    std::shared_ptr<MutexState> state;
    // A string_view must not be built from a null pointer, so null becomes an empty view: like "",
    // it gives a new mutex that no other handle shares.
    int32_t rc = mutexes_.Open(name ? std::string_view(name) : std::string_view{}, &state);
    if (rc != kErrorSuccess) return rc;
    *out = handles_.Add(std::make_shared<MutexObject>(std::move(state)));
    return kErrorSuccess;
}

int32_t ObjectTable::ReleaseMutex(HObject mutex) {
    auto object = handles_.Find(mutex);
    if (!object || object->kind() != HostObject::Kind::kMutex) return kErrorInvalidHandle;
    return static_cast<MutexObject&>(*object).state().Release();
}

int32_t ObjectTable::CreateEvent(HObject* out) {
    if (!out) return kErrorInvalidParameter;
    *out = nullptr;
    std::shared_ptr<EventObject> event;
    int32_t rc = EventObject::Create(&event);
    if (rc != kErrorSuccess) return rc;
    *out = handles_.Add(std::move(event));
    return kErrorSuccess;
}

int32_t ObjectTable::SetEvent(HObject handle) {
    auto event = Event(handle);
    if (!event) return kErrorInvalidHandle;
    event->Set();
    return kErrorSuccess;
}

int32_t ObjectTable::CreateThread(ThreadBody body, void* arg, HObject* out) {
    if (!out || !body) return kErrorInvalidParameter;
    *out = nullptr;
    std::shared_ptr<ThreadObject> thread;
    int32_t rc = ThreadObject::Create(body, arg, &thread);
    if (rc != kErrorSuccess) return rc;
    *out = handles_.Add(std::move(thread));
    return kErrorSuccess;
}

uint32_t ObjectTable::WaitForSingleObject(HObject handle, uint32_t timeout_ms) {
    auto object = handles_.Find(handle);
    if (!object) return kWaitFailed;
    switch (object->kind()) {
        case HostObject::Kind::kMutex:
            return static_cast<MutexObject&>(*object).state().Wait(timeout_ms);
        case HostObject::Kind::kThread:
            return static_cast<ThreadObject&>(*object).Wait(timeout_ms);
        case HostObject::Kind::kEvent:
            break;
    }
    // An event has no wait of its own, so it is waited on as a list of one, which also lets the
    // signaller serve it.
    return WaitForAny({std::move(object)}, timeout_ms, signaller_);
}

uint32_t ObjectTable::WaitForMultipleObjects(uint32_t count, const HObject* handles, uint32_t timeout_ms) {
    if (count == 0 || count > kMaximumWaitObjects || !handles) return kWaitFailed;
    std::vector<std::shared_ptr<HostObject>> objects;
    objects.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        auto object = handles_.Find(handles[i]);
        // One bad handle fails the whole call before the wait starts, so no event among the others
        // loses its signal.
        if (!object) return kWaitFailed;
        objects.push_back(std::move(object));
    }
    return WaitForAny(objects, timeout_ms, signaller_);
}

int32_t ObjectTable::CloseHandle(HObject handle) {
    // The handle leaves the table first, so closing it twice gives kErrorInvalidHandle the second
    // time. The object itself goes with its last shared_ptr.
    std::shared_ptr<HostObject> object = handles_.Take(handle);
    if (!object) return kErrorInvalidHandle;
    if (object->kind() == HostObject::Kind::kThread) static_cast<ThreadObject&>(*object).Close();
    return kErrorSuccess;
}

namespace {

// Recursive, so a thread already inside may enter again; it must leave as many times as it
// entered.
std::recursive_mutex& LibraryLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace

void ObjectTable::EnterLibraryLock() { LibraryLock().lock(); }
void ObjectTable::LeaveLibraryLock() { LibraryLock().unlock(); }

std::shared_ptr<EventObject> ObjectTable::Event(HObject handle) const {
    auto object = handles_.Find(handle);
    if (!object || object->kind() != HostObject::Kind::kEvent) return nullptr;
    return std::static_pointer_cast<EventObject>(std::move(object));
}

}  // namespace zc::posix
