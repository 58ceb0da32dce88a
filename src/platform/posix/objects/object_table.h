// SPDX-License-Identifier: MIT
// The kernel objects of one host behind their handles: mutexes (named ones
// shared through NamedMutexes), events and threads.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"
#include "platform/posix/process/handle_table.h"
#include "platform/posix/objects/kernel_objects.h"
#include "platform/posix/objects/named_mutexes.h"

namespace zc::posix {

// The kernel objects' host operations, named and typed as the host's
// (host/host.h).
class ObjectTable {
public:
    // signaller (optional, outlives the table): signals events on the
    // threads that wait for them.
    ObjectTable(std::string lock_directory, WaitSignaller* signaller)
        : mutexes_(std::move(lock_directory)), signaller_(signaller) {}
    ~ObjectTable() { handles_.Clear(); }

    int32_t CreateMutex(const char* name, HObject* out);
    int32_t ReleaseMutex(HObject mutex);
    int32_t CreateEvent(HObject* out);
    int32_t SetEvent(HObject event);
    int32_t CreateThread(ThreadBody body, void* arg, HObject* out);
    uint32_t WaitForSingleObject(HObject object, uint32_t timeout_ms);
    uint32_t WaitForMultipleObjects(uint32_t count, const HObject* objects, uint32_t timeout_ms);
    int32_t CloseHandle(HObject object);
    // The process's library lock: one for the process, whichever host.
    void EnterLibraryLock();
    void LeaveLibraryLock();

    // Why the last named mutex refused was refused (NamedMutexes::Refusal).
    std::string LockRefusal() { return mutexes_.Refusal(); }

    // The event behind a handle; null for anything else.
    std::shared_ptr<EventObject> Event(HObject handle) const;

private:
    HandleTable<HostObject, HObject> handles_;
    NamedMutexes mutexes_;
    WaitSignaller* signaller_;
};

}  // namespace zc::posix
