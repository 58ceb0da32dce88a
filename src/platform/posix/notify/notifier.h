// SPDX-License-Identifier: MIT
// Change notification. Every committed change rings its root's doorbell (a
// tiny file beside the database); the notifier thread of each host watches
// the doorbells with inotify, and on each ring compares the change stamps of
// the armed keys with those recorded when they were armed. The event of a
// registration whose key (or subtree) advanced is signalled once and the
// registration is spent; a deleted key signals as well, and so does closing
// the handle the registration was made through.
//
// A thread that waits for an armed event does that work itself
// (WaitSignaller): its wait watches the doorbells with an inotify instance
// of its own (kept for later waits), so a ring wakes the waiter directly,
// and the notifier thread
// leaves the registrations the wait took on alone. The thread still serves
// the others, but only while a wait is under way: a wait that begins looks
// for itself, so only one that began before a registration was made (or
// one that outlasts the wait that took it on) needs the thread. Otherwise
// its watches of the doorbells are quiet, so that a ring wakes the waits
// alone. A change a wait finds for one of its events ends the wait at
// once, without signalling the event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/posix/process/fork_generation.h"
#include "platform/posix/objects/kernel_objects.h"
#include "platform/posix/store/registry_store.h"

namespace zc::posix {

class Notifier final : public WaitSignaller {
public:
    Notifier() = default;
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // The key's handle must allow KEY_NOTIFY (checked by the caller).
    int32_t Arm(const std::shared_ptr<KeyObject>& key, bool subtree, uint32_t filter,
                const std::shared_ptr<EventObject>& event);
    // The handle of key is being closed, after the store has marked it so.
    void Cancel(const KeyObject* key);

    int BeginWait(const std::vector<EventObject*>& events) override;
    void Due(int fd, const std::vector<EventObject*>& events, std::vector<EventObject*>* due) override;
    void EndWait(int fd) override;

private:
    struct Registration {
        uint64_t id;
        std::shared_ptr<KeyObject> key;
        bool subtree;
        uint32_t filter;
        Stamps armed;
        std::shared_ptr<EventObject> event;
        int waits = 0;  // waits that check it themselves
        // The store's change count when its stamps last showed no change:
        // while the count stands, there is nothing to look at.
        bool counted = false;
        uint64_t count = 0;
    };
    struct Watch {
        RegistryStore* store;
        int bell = -1;       // watch of the doorbell
        int directory = -1;  // watch of its directory while the doorbell is missing
        // Rings wake the thread only while a registration of the store is
        // left to it: waits watch for themselves.
        bool loud = true;
    };

    void ResetAfterForkLocked();
    int32_t StartLocked();
    void WatchLocked(Watch& watch);
    void SetLoudLocked(Watch& watch, bool loud);
    // Makes each doorbell watch loud exactly while a registration of its
    // store is the thread's to check.
    void TuneWatchesLocked();
    Watch& WatchFor(RegistryStore* store);
    void Run();
    bool DrainEvents();  // true when a watch must be renewed
    // Checks the registrations of events (when null: those no wait took
    // on) and signals the ones that advanced, or adds their events to due.
    void Check(const std::vector<EventObject*>* events, std::vector<EventObject*>* due = nullptr);
    // Adds watches of the doorbells of stores to fd, but for those in
    // watched, and adds the stores whose doorbells it watches to watched.
    void WatchBells(int fd, const std::vector<RegistryStore*>& stores, std::vector<RegistryStore*>* watched);

    std::mutex mutex_;
    ForkSafeMutex fork_safe_{mutex_, ForkSafe::kNotifier};
    std::vector<Registration> registrations_;
    struct Wait {
        std::vector<uint64_t> registrations;  // those it took on
        std::vector<RegistryStore*> watched;  // stores whose doorbells its descriptor watches
    };
    struct IdleWait {
        int fd = -1;
        std::vector<RegistryStore*> watched;
    };
    std::unordered_map<int, Wait> waits_;  // by the wait's descriptor
    int active_waits_ = 0;                 // waits on events under way, with or without a descriptor
    // Descriptors of waits that ended, kept for the next: closing an
    // inotify instance waits for the kernel's grace period.
    std::vector<IdleWait> idle_wait_fds_;
    std::vector<Watch> watches_;
    uint64_t next_id_ = 1;
    int inotify_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<std::thread> thread_;
    uint64_t fork_generation_ = ForkGeneration();
};

}  // namespace zc::posix
