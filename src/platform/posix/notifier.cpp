// SPDX-License-Identifier: MIT
#include "platform/posix/notifier.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/posix/fork_generation.h"

namespace zc::posix {

namespace {

constexpr uint32_t kBellEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// A doorbell replaced still has its watch renewed.
constexpr uint32_t kQuietBellEvents = IN_DELETE_SELF | IN_MOVE_SELF;

bool Advanced(bool subtree, uint32_t filter, const Stamps& armed, const Stamps& now) {
    bool changed = false;
    if (filter & kNotifyChangeLastSet) changed |= subtree ? now.vtree > armed.vtree : now.vself > armed.vself;
    if (filter & kNotifyChangeName) changed |= subtree ? now.ntree > armed.ntree : now.nself > armed.nself;
    return changed;
}

void Kick(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(fd, &one, sizeof one);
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
    for (int fd : idle_wait_fds_) close(fd);
}

void Notifier::ResetAfterForkLocked() {
    if (thread_) AbandonAfterFork(thread_.release());
    if (inotify_fd_ >= 0) close(inotify_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    inotify_fd_ = wake_fd_ = -1;
    watches_.clear();
    registrations_.clear();
    waits_.clear();
    for (int fd : idle_wait_fds_) close(fd);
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
        SetLoudLocked(watch, std::any_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
                          return r.waits == 0 && r.key->store == watch.store;
                      }));
    }
}

int32_t Notifier::Arm(const std::shared_ptr<KeyObject>& key, bool subtree, uint32_t filter,
                      const std::shared_ptr<EventObject>& event) {
    std::lock_guard lock(mutex_);
    if (fork_generation_ != ForkGeneration()) ResetAfterForkLocked();
    int32_t rc = StartLocked();
    if (rc != kErrorSuccess) return rc;
    // Watch before reading the stamps: a change after the read rings a bell
    // that is already watched.
    Watch& watch = WatchFor(key->store);
    WatchLocked(watch);
    SetLoudLocked(watch, true);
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
    if (!counted || !key->store->ChangeCount(&count_after) || count_after != count_before) Kick(wake_fd_);
    return kErrorSuccess;
}

void Notifier::Cancel(const KeyObject* key) {
    std::lock_guard lock(mutex_);
    if (fork_generation_ != ForkGeneration()) ResetAfterForkLocked();
    auto spent = std::remove_if(registrations_.begin(), registrations_.end(), [key](const Registration& r) {
        if (r.key.get() != key) return false;
        r.event->Set();  // a closed key signals its pending notifications
        return true;
    });
    registrations_.erase(spent, registrations_.end());
    TuneWatchesLocked();
}

bool Notifier::DrainEvents() {
    alignas(inotify_event) char buffer[4096];
    bool renew = false;
    while (true) {
        ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            for (Watch& watch : watches_) {
                if (event->wd == watch.bell && (event->mask & IN_IGNORED)) {
                    watch.bell = -1;
                    renew = true;
                } else if (event->wd == watch.directory) {
                    renew = true;
                }
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return renew;
}

void Notifier::Run() {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stopping_.load()) {
        int n = poll(fds, 2, -1);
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
        Check(nullptr);
    }
}

void Notifier::Check(const std::vector<EventObject*>* events) {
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
    for (const Registration& r : armed) {
        uint64_t count = 0;
        const bool counted = r.key->store->ChangeCount(&count);
        if (counted && r.counted && count == r.count) continue;
        Stamps now;
        // A change of an open write group is reported at the group's end.
        int32_t rc = r.key->store->ReadStamps(*r.key, &now, StampView::kPublished);
        if (rc == kErrorKeyDeleted || (rc == kErrorSuccess && Advanced(r.subtree, r.filter, r.armed, now)))
            fired.push_back(r.id);
        else if (rc == kErrorSuccess && counted)
            unchanged.emplace_back(r.id, count);
    }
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
        r.event->Set();
        return true;
    });
    registrations_.erase(spent, registrations_.end());
    TuneWatchesLocked();
}

// ---- Waits that signal their own events -----------------------------------------

void Notifier::WatchBells(int fd, const std::vector<RegistryStore*>& stores) {
    for (RegistryStore* store : stores) {
        const StoreFiles& files = store->files();
        // No doorbell yet: its making is a change to look at.
        if (inotify_add_watch(fd, files.bell.c_str(), kBellEvents) < 0)
            inotify_add_watch(fd, files.directory.c_str(), IN_CREATE | IN_MOVED_TO);
    }
}

int Notifier::BeginWait(const std::vector<EventObject*>& events) {
    std::vector<RegistryStore*> stores;
    {
        std::lock_guard lock(mutex_);
        if (fork_generation_ != ForkGeneration()) ResetAfterForkLocked();
        for (const Registration& r : registrations_) {
            if (std::find(events.begin(), events.end(), r.event.get()) == events.end()) continue;
            if (std::find(stores.begin(), stores.end(), r.key->store) == stores.end()) stores.push_back(r.key->store);
        }
    }
    if (stores.empty()) return -1;
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        if (!idle_wait_fds_.empty()) {
            fd = idle_wait_fds_.back();
            idle_wait_fds_.pop_back();
        }
    }
    if (fd >= 0) {
        // What an earlier wait left unread is older than the look below.
        alignas(inotify_event) char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    } else if ((fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0) {
        return -1;  // without a descriptor of its own, the wait is left to the thread
    }
    // Watched before the look (again: a watch of the same file is the same
    // watch): a ring after it wakes this wait.
    WatchBells(fd, stores);
    {
        std::lock_guard lock(mutex_);
        std::vector<uint64_t>& taken = waits_[fd];
        for (Registration& r : registrations_) {
            if (std::find(events.begin(), events.end(), r.event.get()) == events.end()) continue;
            ++r.waits;
            taken.push_back(r.id);
        }
        TuneWatchesLocked();
    }
    Check(&events);
    return fd;
}

void Notifier::Due(int fd, const std::vector<EventObject*>& events) {
    alignas(inotify_event) char buffer[4096];
    bool renew = false;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // A doorbell replaced, or one that appeared: watch the new file.
            if (event->mask & (IN_IGNORED | IN_CREATE | IN_MOVED_TO)) renew = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (renew) {
        std::vector<RegistryStore*> stores;
        {
            std::lock_guard lock(mutex_);
            for (const Watch& watch : watches_) stores.push_back(watch.store);
        }
        WatchBells(fd, stores);
    }
    Check(&events);
}

void Notifier::EndWait(int fd) {
    {
        std::lock_guard lock(mutex_);
        auto wait = waits_.find(fd);
        if (wait != waits_.end()) {
            bool left_to_thread = false;
            for (Registration& r : registrations_) {
                if (std::find(wait->second.begin(), wait->second.end(), r.id) == wait->second.end()) continue;
                if (--r.waits == 0) left_to_thread = true;
            }
            waits_.erase(wait);
            idle_wait_fds_.push_back(fd);
            if (left_to_thread) {
                TuneWatchesLocked();
                // A ring since this wait last looked reached neither.
                Kick(wake_fd_);
            }
            return;
        }
    }
    // A wait of the parent, ended in a forked child.
    close(fd);
}

}  // namespace zc::posix
