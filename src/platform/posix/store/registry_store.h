// SPDX-License-Identifier: MIT
// One registry root kept in one SQLite database.
//
// Keys are rows with a folded full path (unique, the one-lookup open) and a
// (parent, folded name) index that orders each key's subkeys. Values are rows
// of (key, folded name) with a creation number that orders their
// enumeration. AUTOINCREMENT keeps the ids of deleted keys from coming back,
// so a stale handle can only ever find its key gone.
//
// The store runs the registry calls on its collaborators: the connection
// (files, schema, statements), the change stamps, the write group and the
// subkey cursors. Each write call is a transaction of its own, or, inside
// the caller's write group (Host::BeginWriteGroup), a part of the group's
// one transaction that a failing call leaves unchanged (WriteScope), so a
// call is still whole or absent. Each commit is announced on the doorbell
// before it and counted after it (doorbell.h). The group belongs to the
// thread that began it: another thread's write (or group) on the same root
// waits for its end, while its reads go through and see the group's writes
// so far, as they would on a registry that commits every call at once.
// Should SQLite give up the group's transaction, the group is lost as in a
// crash.
//
// Key lookups and values read are kept in the store's cache, good while
// the doorbell's count stands (store_cache.h); a read the cache answers
// costs no transaction. Writes always go to the database.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/store/change_stamps.h"
#include "platform/posix/files/host_locations.h"
#include "platform/posix/process/fork_generation.h"
#include "platform/posix/store/store_cache.h"
#include "platform/posix/store/store_connection.h"
#include "platform/posix/store/subkey_cursor.h"
#include "platform/posix/store/write_group.h"

namespace zc::posix {

class RegistryStore;

// What a key handle refers to.
struct KeyObject {
    RegistryStore* store = nullptr;
    int64_t id = 0;
    int64_t parent_id = 0;
    std::string path;  // folded full path; empty for the root
    uint32_t access = 0;
    bool is_root = false;
    uint64_t losses_seen = 0;  // write groups the store had lost when it was opened
    // Opened as the subkey a walk just reported: a walk reads each entry's
    // values once, so they are not kept in the cache, where they would only
    // push out what is read again and again.
    bool walked = false;
    // Set by the first notification armed through the handle: closing one
    // that never was has no registration to cancel.
    std::atomic<bool> armed{false};
    // Guarded by the store's mutex. The cursor is made by the handle's
    // first enumeration: most handles never enumerate.
    bool closed = false;
    std::unique_ptr<EnumCursor> cursor;
};

// ReadStamps with StampView::kPublished while a write group's changes are
// not committed yet: ask again after the group's end, which rings the
// doorbell.
inline constexpr int32_t kStampsPending = -2;

enum class StampView {
    kCurrent,    // as this process's calls see them, an open group's writes included
    kPublished,  // as other processes see them
};

class RegistryStore {
public:
    explicit RegistryStore(StoreFiles files);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    const StoreFiles& files() const { return connection_.files(); }
    const std::shared_ptr<KeyObject>& root() const { return root_; }

    // Opens parent\subkey (create: creating what is missing) with the access
    // asked for. An empty subkey opens the parent's key again.
    int32_t Open(KeyObject& parent, std::string_view subkey, uint32_t access, bool create,
                 std::shared_ptr<KeyObject>* out);
    int32_t DeleteKey(KeyObject& parent, std::string_view subkey);
    int32_t QueryValue(KeyObject& key, std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size);
    // Host::RegPeekValue below the root: the value as the cache knows it
    // while the doorbell's count stands, else kErrorNotSupported.
    int32_t PeekValue(std::string_view subkey, std::string_view name, uint32_t* type, uint8_t* data,
                      uint32_t* size);
    int32_t SetValue(KeyObject& key, std::string_view name, uint32_t type, std::string_view data);
    int32_t DeleteValue(KeyObject& key, std::string_view name);
    int32_t EnumKey(KeyObject& key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write);
    int32_t EnumValue(KeyObject& key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type,
                      uint8_t* data, uint32_t* data_size);

    // The doorbell's count of changes announced; false when unknown. Takes
    // no lock.
    bool ChangeCount(uint64_t* count);

    // For change notification, mostly from the threads that watch for
    // changes: these two take the lock through LockForWatch.
    // The handle must allow KEY_NOTIFY.
    int32_t CheckNotifyAccess(KeyObject& key);
    // 0, kErrorKeyDeleted when the key is gone, kStampsPending (published
    // view only), or another failure.
    int32_t ReadStamps(const KeyObject& key, Stamps* out, StampView view = StampView::kCurrent);

    // Write groups of the calling thread; nested, matched on that thread.
    // An End without its Begin (or after a fork) does nothing. The outermost
    // End answers the commit's error when the group was lost.
    void BeginGroup();
    int32_t EndGroup();

    // Why the store last failed: its refusal as untrustworthy, or else
    // what the system said of its last failed read or write
    // (StoreConnection); empty when neither happened.
    std::string Failure();

    // The handle is being closed: drop its cursor. Later calls through it fail.
    void Forget(KeyObject& key);

private:
    class WriteScope;
    class Children;

    // A fork takes the mutex, once no other thread's write group is open:
    // a group's transaction spans its calls, and SQLite's record of this
    // process's locks on the file, which the child inherits, would hold it
    // there for ever, and the child's own connection would wait for it.
    // (A thread that forks inside a group of its own leaves its child so.)
    struct ForkSafety final : ForkSafe {
        explicit ForkSafety(RegistryStore& owner) : owner(owner), guard(this, kStore) {}
        void Prepare() override;
        void Release(bool) override { owner.mutex_.unlock(); }
        RegistryStore& owner;
        ForkGuard guard;
    };

    // The mutex, for the notification calls: polled for a while before
    // the wait blocks.
    std::unique_lock<std::mutex> LockForWatch();

    // The connection, opened (again after fork) when needed; as
    // StoreConnection::Ensure().
    int32_t Ensure();
    // The checks before a call on a handle: still open, store usable, right
    // granted. 0 with *state from Ensure() (kAbsent or open), else the error.
    int32_t Admit(const KeyObject& key, uint32_t right, int32_t* state);
    // The first check of every call on a handle: 0, or it is closed (6), or
    // its key was made by a write group that was lost since (1018).
    int32_t Usable(const KeyObject& key) const;
    uint32_t Granted(const KeyObject& key) const;
    int32_t KeyExists(int64_t id);  // 0, kErrorKeyDeleted or a failure

    // Before a read of the database; EndRead ends the transaction the
    // reads of a group share, if one is open.
    void HoldRead();
    void EndRead();

    // Value fold of key, a subkey a walk just reported, read ahead for the
    // subkeys the walk goes on to; null when it is left to a read of its
    // own.
    const StoreCache::Value* ReadAhead(const KeyObject& key, const std::string& fold);

    // Announces a change: at once, or at the end of the caller's group.
    void Published();
    // After every commit, before the call returns.
    void Ring();
    // Ring's first half, under the mutex: counts the change on the doorbell
    // and files it with the cache.
    void Count();
    // Commits the group's transaction; *counted when the watchers are to
    // be woken.
    int32_t CommitGroup(bool* counted);
    void GroupLost();

    // The root's counters as a write finds them now, and the number it
    // stamps with: read from the root, or, inside the group's transaction,
    // from what was read there and what the group owes the root.
    int32_t WriteCounters(Counters* out);

    // What others changed since the cursors last looked (mutex held, after
    // Ensure).
    void RefreshEpochs();
    // A write of this store committed, having found the root's counters so
    // and stamped the key stamped.
    void Committed(const Counters& write, bool structural, int64_t stamped, ChangeKind kind);
    void ForgetSeen();

    std::shared_ptr<KeyObject> root_;

    std::mutex mutex_;
    StoreConnection connection_;
    ChangeStamps stamps_{connection_};
    WriteGroup group_;
    SubkeyCursors cursors_;
    StoreCache cache_;

    // Key ids handed out by write groups that were lost: the keys never
    // existed, and the ids may be given again. The handles opened before
    // the loss must not find a later key under them.
    struct LostIds {
        uint64_t loss;
        WriteGroup::Ids ids;
    };
    std::vector<LostIds> lost_ids_;
    uint64_t losses_ = 0;

    // The read transaction of a group before its first write, and the
    // count it began under.
    bool read_open_ = false;
    uint64_t read_count_ = 0;
    // The doorbell's count as the current call found it.
    bool count_known_ = false;
    uint64_t count_ = 0;

    // The doorbell and the root's counters when the cursors last looked.
    bool seen_bell_known_ = false;
    uint64_t seen_bell_ = 0;
    int64_t seen_seq_ = -1;
    int64_t seen_structure_ = -1;

    ForkSafety fork_safety_{*this};  // last: gone first
};

}  // namespace zc::posix
