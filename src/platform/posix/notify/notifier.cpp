// SPDX-License-Identifier: MIT
#include "platform/posix/notify/notifier.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/posix/process/fork_generation.h"

namespace zc::posix {

namespace {

// A link in the doorbell's place is watched as itself, as the store opens
// no doorbell through one.
constexpr uint32_t kBellEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// A doorbell replaced still has its watch renewed.
constexpr uint32_t kQuietBellEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

bool Advanced(bool subtree, uint32_t filter, const Stamps& armed, const Stamps& now) {
    bool changed = false;
    if (filter & kNotifyChangeLastSet) changed |= subtree ? now.vtree > armed.vtree : now.vself > armed.vself;
    if (filter & kNotifyChangeName) changed |= subtree ? now.ntree > armed.ntree : now.nself > armed.nself;
    return changed;
}

// The next delay to look again after, from the last one (-1: none) while a
// change under way is left for later.
int Backoff(bool later, int delay) {
    constexpr int kFirstMs = 1;
    constexpr int kLongestMs = 64;
    if (!later) return -1;
    return delay < 0 ? kFirstMs : std::min(delay * 2, kLongestMs);
}

void Kick(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(fd, &one, sizeof one);
}

// Reads fd's queue empty, handing on each event's descriptor and mask. A
// read that left room for the longest event found nothing more queued.
template <typename OnEvent>
void ReadQueue(int fd, OnEvent on_event) {
    alignas(inotify_event) char buffer[4096];
    constexpr ssize_t kRoom = sizeof buffer - (sizeof(inotify_event) + NAME_MAX + 1);
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            on_event(event->wd, event->mask);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (n <= kRoom) return;
    }
}

// A wait's queue: true when a doorbell it watched went away or one
// appeared, so that its watches must be made anew.
bool DrainWait(int fd) {
    bool renew = false;
    ReadQueue(fd, [&](int, uint32_t mask) {
        if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_CREATE | IN_MOVED_TO)) renew = true;
    });
    return renew;
}

}  // namespace

Notifier::~Notifier() {
    if (fork_generation_ != ForkGeneration()) {
        if (thread_) AbandonAfterFork(thread_.release());
    } else if (thread_) {
        stopping_.store(true);
        Kick(wake_fd_);
        thread_->join();
    }
    if (inotify_fd_ >= 0) close(inotify_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    for (const IdleWait& idle : idle_wait_fds_) close(idle.fd);
}

void Notifier::ResetAfterForkLocked() {
    if (thread_) AbandonAfterFork(thread_.release());
    if (inotify_fd_ >= 0) close(inotify_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    inotify_fd_ = wake_fd_ = -1;
    watches_.clear();
    registrations_.clear();
    waits_.clear();
    active_waits_ = 0;
    for (const IdleWait& idle : idle_wait_fds_) close(idle.fd);
    idle_wait_fds_.clear();
    fork_generation_ = ForkGeneration();
}

int32_t Notifier::StartLocked() {
    if (thread_) return kErrorSuccess;
    if (inotify_fd_ < 0) inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_fd_ < 0 || wake_fd_ < 0) return kErrorNotEnoughMemory;
    try {
        thread_ = std::make_unique<std::thread>([this] { Run(); });
    } catch (const std::system_error&) {
        return kErrorNotEnoughMemory;
    }
    return kErrorSuccess;
}

Notifier::Watch& Notifier::WatchFor(RegistryStore* store) {
    for (Watch& watch : watches_) {
        if (watch.store == store) return watch;
    }
    watches_.push_back(Watch{store});
    return watches_.back();
}

void Notifier::WatchLocked(Watch& watch) {
    if (watch.bell >= 0) return;
    const StoreFiles& files = watch.store->files();
    for (int attempt = 0; attempt < 2; ++attempt) {
        watch.bell = inotify_add_watch(inotify_fd_, files.bell.c_str(), kBellEvents);
        watch.loud = true;
        if (watch.bell >= 0) {
            if (watch.directory >= 0) inotify_rm_watch(inotify_fd_, watch.directory);
            watch.directory = -1;
            return;
        }
        // No doorbell yet (a store this process cannot write, before its
        // first writer): wait for it to appear, then look once more in case
        // it came in between.
        if (watch.directory < 0)
            watch.directory = inotify_add_watch(inotify_fd_, files.directory.c_str(), IN_CREATE | IN_MOVED_TO);
    }
}

void Notifier::SetLoudLocked(Watch& watch, bool loud) {
    if (watch.bell < 0 || watch.loud == loud) return;
    // Adding a watch of a watched file sets its events; no event comes of it.
    const int wd =
        inotify_add_watch(inotify_fd_, watch.store->files().bell.c_str(), loud ? kBellEvents : kQuietBellEvents);
    if (wd < 0) return;  // gone: the end of the old watch renews it
    if (wd != watch.bell) {
        // Another file by now: its watch takes over.
        inotify_rm_watch(inotify_fd_, watch.bell);
        watch.bell = wd;
    }
    watch.loud = loud;
}

void Notifier::TuneWatchesLocked() {
    for (Watch& watch : watches_) {
        // A wait that begins later looks for itself as it begins: only one
        // under way can miss a change that the thread does not look at.
        SetLoudLocked(watch, active_waits_ > 0 && std::any_of(registrations_.begin(), registrations_.end(),
                                                              [&](const Registration& r) {
                                                                  return r.waits == 0 && r.key->store == watch.store;
                                                              }));
    }
}

int32_t Notifier::Arm(const std::shared_ptr<KeyObject>& key, bool subtree, uint32_t filter,
                      const std::shared_ptr<EventObject>& event) {
    // Before the stamps are read: a close that finds the flag clear has
    // already marked the key closed, and the read below fails.
    key->armed = true;
    std::lock_guard lock(mutex_);
    if (fork_generation_ != ForkGeneration()) ResetAfterForkLocked();
    int32_t rc = StartLocked();
    if (rc != kErrorSuccess) return rc;
    // Watch before reading the stamps: a change after the read rings a bell
    // that is already watched.
    Watch& watch = WatchFor(key->store);
    WatchLocked(watch);
    // Left to the thread only while a wait is under way (see TuneWatchesLocked).
    const bool served = active_waits_ > 0;
    if (served) SetLoudLocked(watch, true);
    uint64_t count_before = 0;
    const bool counted = key->store->ChangeCount(&count_before);
    Stamps armed;
    if ((rc = key->store->ReadStamps(*key, &armed)) != kErrorSuccess) return rc;
    for (const Registration& r : registrations_) {
        // Still armed with an older record: that one reports the next change.
        if (r.key == key && r.event == event && r.subtree == subtree && r.filter == filter) return kErrorSuccess;
    }
    Registration added{next_id_++, key, subtree, filter, armed, event};
    added.counted = counted;
    added.count = count_before;
    registrations_.push_back(std::move(added));
    // A ring that came between the read and now found no registration to
    // check: have the thread look once more. (A wait for the event looks
    // anyway as it begins.)
    uint64_t count_after = 0;
    if (served && (!counted || !key->store->ChangeCount(&count_after) || count_after != count_before))
        Kick(wake_fd_);
    return kErrorSuccess;
}

void Notifier::Cancel(const KeyObject* key) {
    if (!key->armed) return;  // no lock for the many keys never watched
    std::lock_guard lock(mutex_);
    if (fork_generation_ != ForkGeneration()) ResetAfterForkLocked();
    auto spent = std::remove_if(registrations_.begin(), registrations_.end(), [key](const Registration& r) {
        if (r.key.get() != key) return false;
        r.event->Set();  // a closed key signals its pending notifications
        return true;
    });
    if (spent == registrations_.end()) return;
    registrations_.erase(spent, registrations_.end());
    TuneWatchesLocked();
}

bool Notifier::DrainEvents() {
    bool renew = false;
    ReadQueue(inotify_fd_, [&](int wd, uint32_t mask) {
        std::lock_guard lock(mutex_);
        for (Watch& watch : watches_) {
            if (wd == watch.bell && (mask & IN_IGNORED)) {
                watch.bell = -1;
                renew = true;
            } else if (wd == watch.directory) {
                renew = true;
            }
        }
    });
    return renew;
}

void Notifier::Run() {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int delay = -1;
    while (!stopping_.load()) {
        for (pollfd& p : fds) p.revents = 0;
        int n = poll(fds, 2, delay);
        if (n < 0) {
            if (errno != EINTR) {
                timespec pause{0, 1000000};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        if (stopping_.load()) break;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t ignored = read(wake_fd_, &count, sizeof count);
        }
        if ((fds[0].revents & POLLIN) && DrainEvents()) {
            std::lock_guard lock(mutex_);
            for (Watch& watch : watches_) WatchLocked(watch);
        }
        Check(nullptr, nullptr, &delay);
    }
}

void Notifier::Check(const std::vector<EventObject*>* events, std::vector<EventObject*>* due, int* delay) {
    const int last_delay = *delay;
    *delay = -1;
    std::vector<Registration> armed;
    {
        std::lock_guard lock(mutex_);
        for (const Registration& r : registrations_) {
            const bool mine =
                events ? std::find(events->begin(), events->end(), r.event.get()) != events->end() : r.waits == 0;
            if (mine) armed.push_back(r);
        }
        if (armed.empty()) {
            if (!events) TuneWatchesLocked();
            return;
        }
    }
    std::vector<uint64_t> fired;
    std::vector<std::pair<uint64_t, uint64_t>> unchanged;  // id, count
    bool later = false;
    for (const Registration& r : armed) {
        uint64_t count = 0;
        bool counted = r.key->store->ChangeCount(&count);
        if (counted && r.counted && count == r.count) continue;
        if (!counted) {
            // Writers ring before their commit: read once it is over.
            if (!r.key->store->Settled()) {
                later = true;
                continue;
            }
            counted = r.key->store->ChangeCount(&count);
        }
        Stamps now;
        // A change of an open write group is reported at the group's end.
        int32_t rc = r.key->store->ReadStamps(*r.key, &now, StampView::kPublished);
        if (rc == kErrorKeyDeleted || (rc == kErrorSuccess && Advanced(r.subtree, r.filter, r.armed, now)))
            fired.push_back(r.id);
        else if (rc == kErrorSuccess && counted)
            unchanged.emplace_back(r.id, count);
    }
    *delay = Backoff(later, last_delay);
    std::lock_guard lock(mutex_);
    for (Registration& r : registrations_) {
        for (const auto& [id, count] : unchanged) {
            if (r.id != id) continue;
            r.counted = true;
            r.count = count;
        }
    }
    if (fired.empty()) return;
    auto spent = std::remove_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
        if (std::find(fired.begin(), fired.end(), r.id) == fired.end()) return false;
        if (!due) {
            r.event->Set();
        } else if (std::find(due->begin(), due->end(), r.event.get()) == due->end()) {
            due->push_back(r.event.get());
        }
        return true;
    });
    registrations_.erase(spent, registrations_.end());
    TuneWatchesLocked();
}

// ---- Waits that signal their own events -----------------------------------------

void Notifier::WatchBells(int fd, const std::vector<RegistryStore*>& stores, std::vector<RegistryStore*>* watched) {
    for (RegistryStore* store : stores) {
        if (std::find(watched->begin(), watched->end(), store) != watched->end()) continue;
        const StoreFiles& files = store->files();
        if (inotify_add_watch(fd, files.bell.c_str(), kBellEvents) >= 0) {
            watched->push_back(store);
        } else {
            // No doorbell yet: its making is a change to look at.
            inotify_add_watch(fd, files.directory.c_str(), IN_CREATE | IN_MOVED_TO);
        }
    }
}

int Notifier::BeginWait(const std::vector<EventObject*>& events) {
    std::vector<RegistryStore*> stores;
    IdleWait wait;
    {
        std::lock_guard lock(mutex_);
        if (fork_generation_ != ForkGeneration()) ResetAfterForkLocked();
        ++active_waits_;
        for (const Registration& r : registrations_) {
            if (std::find(events.begin(), events.end(), r.event.get()) == events.end()) continue;
            if (std::find(stores.begin(), stores.end(), r.key->store) == stores.end()) stores.push_back(r.key->store);
        }
        if (!stores.empty() && !idle_wait_fds_.empty()) {
            wait = std::move(idle_wait_fds_.back());
            idle_wait_fds_.pop_back();
        }
    }
    if (stores.empty()) return -1;
    // A reused descriptor's queue is left as it is: what an earlier wait
    // left unread costs one needless look (Due), and a doorbell that went
    // meanwhile is watched anew there.
    if (wait.fd < 0 && (wait.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0) {
        // Without a descriptor of its own, the wait is left to the thread.
        {
            std::lock_guard lock(mutex_);
            TuneWatchesLocked();
        }
        int delay = -1;
        Check(&events, nullptr, &delay);
        return -1;
    }
    // Watched before the look: a ring after it wakes this wait.
    WatchBells(wait.fd, stores, &wait.watched);
    const int fd = wait.fd;
    {
        std::lock_guard lock(mutex_);
        Wait& taken = waits_[fd];
        taken.watched = std::move(wait.watched);
        for (Registration& r : registrations_) {
            if (std::find(events.begin(), events.end(), r.event.get()) == events.end()) continue;
            ++r.waits;
            taken.registrations.push_back(r.id);
        }
        TuneWatchesLocked();
    }
    int delay = -1;
    Check(&events, nullptr, &delay);
    SetRecheck(fd, delay);
    return fd;
}

void Notifier::Due(int fd, const std::vector<EventObject*>& events, std::vector<EventObject*>* due) {
    if (DrainWait(fd)) {
        // A doorbell replaced, or one that appeared: watch the new files.
        std::vector<RegistryStore*> stores;
        {
            std::lock_guard lock(mutex_);
            for (const Watch& watch : watches_) stores.push_back(watch.store);
        }
        std::vector<RegistryStore*> watched;
        WatchBells(fd, stores, &watched);
        std::lock_guard lock(mutex_);
        if (auto wait = waits_.find(fd); wait != waits_.end()) wait->second.watched = std::move(watched);
    }
    int delay = RecheckMs(fd);
    Check(&events, due, &delay);
    SetRecheck(fd, delay);
}

int Notifier::RecheckMs(int fd) {
    std::lock_guard lock(mutex_);
    auto wait = waits_.find(fd);
    return wait == waits_.end() ? -1 : wait->second.recheck_ms;
}

void Notifier::SetRecheck(int fd, int delay) {
    std::lock_guard lock(mutex_);
    if (auto wait = waits_.find(fd); wait != waits_.end()) wait->second.recheck_ms = delay;
}

void Notifier::EndWait(int fd) {
    {
        std::lock_guard lock(mutex_);
        if (active_waits_ > 0) --active_waits_;
        bool left_to_thread = false;
        auto wait = waits_.find(fd);
        const bool ours = wait != waits_.end();
        if (ours) {
            const std::vector<uint64_t>& taken = wait->second.registrations;
            for (Registration& r : registrations_) {
                if (std::find(taken.begin(), taken.end(), r.id) == taken.end()) continue;
                if (--r.waits == 0) left_to_thread = true;
            }
            idle_wait_fds_.push_back(IdleWait{fd, std::move(wait->second.watched)});
            waits_.erase(wait);
        }
        TuneWatchesLocked();
        // A ring since this wait last looked reached neither.
        if (left_to_thread && active_waits_ > 0) Kick(wake_fd_);
        if (ours || fd < 0) return;
    }
    // A wait of the parent, ended in a forked child.
    close(fd);
}

}  // namespace zc::posix
