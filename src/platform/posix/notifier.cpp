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
}

void Notifier::ResetAfterForkLocked() {
    if (thread_) AbandonAfterFork(thread_.release());
    if (inotify_fd_ >= 0) close(inotify_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    inotify_fd_ = wake_fd_ = -1;
    watches_.clear();
    registrations_.clear();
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

int32_t Notifier::Arm(const std::shared_ptr<KeyObject>& key, bool subtree, uint32_t filter,
                      const std::shared_ptr<EventObject>& event) {
    std::lock_guard lock(mutex_);
    if (fork_generation_ != ForkGeneration()) ResetAfterForkLocked();
    int32_t rc = StartLocked();
    if (rc != kErrorSuccess) return rc;
    // Watch before reading the stamps: a change after the read rings a bell
    // that is already watched.
    WatchLocked(WatchFor(key->store));
    Stamps armed;
    if ((rc = key->store->ReadStamps(*key, &armed)) != kErrorSuccess) return rc;
    for (const Registration& r : registrations_) {
        // Still armed with an older record: that one reports the next change.
        if (r.key == key && r.event == event && r.subtree == subtree && r.filter == filter) return kErrorSuccess;
    }
    registrations_.push_back(Registration{next_id_++, key, subtree, filter, armed, event});
    // A ring that came between the read and now found no registration to
    // check: have the thread look once more.
    Kick(wake_fd_);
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
        CheckAll();
    }
}

void Notifier::CheckAll() {
    std::vector<Registration> armed;
    {
        std::lock_guard lock(mutex_);
        armed = registrations_;
    }
    std::vector<uint64_t> fired;
    for (const Registration& r : armed) {
        Stamps now;
        // A change of an open write group is reported at the group's end.
        int32_t rc = r.key->store->ReadStamps(*r.key, &now, StampView::kPublished);
        if (rc == kErrorKeyDeleted || (rc == kErrorSuccess && Advanced(r.subtree, r.filter, r.armed, now)))
            fired.push_back(r.id);
    }
    if (fired.empty()) return;
    std::lock_guard lock(mutex_);
    auto spent = std::remove_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
        if (std::find(fired.begin(), fired.end(), r.id) == fired.end()) return false;
        r.event->Set();
        return true;
    });
    registrations_.erase(spent, registrations_.end());
}

}  // namespace zc::posix
