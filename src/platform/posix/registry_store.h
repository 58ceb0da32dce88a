// SPDX-License-Identifier: MIT
// One registry root kept in one SQLite database.
//
// Keys are rows with a folded full path (unique, the one-lookup open) and a
// (parent, folded name) index that orders each key's subkeys. Values are rows
// of (key, folded name) with a creation number that orders their
// enumeration. Each change bumps the root's sequence and stamps the changed
// key and its ancestors in the same transaction; change notification
// compares those stamps. AUTOINCREMENT keeps the ids of deleted keys from
// coming back, so a stale handle can only ever find its key gone.
//
// A write group (Host::BeginWriteGroup) keeps one transaction open from the
// group's first write to its outermost end; each call inside runs in a
// savepoint of its own, released when it succeeds and rolled back when it
// fails, so a call is still whole or absent. The doorbell rings once, at
// the commit. The group belongs to the thread that began it: another
// thread's write (or group) on the same root waits for its end, while its
// reads go through and see the group's writes so far, as they would on a
// registry that commits every call at once. Should SQLite give up the
// group's transaction, the group is lost as in a crash.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/posix/checkpointer.h"
#include "platform/posix/fork_generation.h"
#include "platform/posix/host_locations.h"
#include "platform/posix/sqlite_db.h"

namespace zc::posix {

class RegistryStore;

// A subkey as the enumeration reports it.
struct ChildEntry {
    std::string name;
    std::string fold;
    int64_t last_write = 0;
};

// Position of a handle's subkey enumeration. The anchor is the last entry
// reported; pos is the number of subkeys that sort before it, so the entry
// at index pos is the anchor itself (anchor_present) or, once the anchor was
// deleted, its successor. ahead holds the anchor's next successors, in order
// and without gaps. Changes made through this store adjust the cursor in
// place; changes made by anyone else are detected by the epochs and make it
// realign by counting.
struct EnumCursor {
    bool registered = false;
    bool positioned = false;
    bool anchor_present = false;
    bool anchor_fresh = false;  // name and last-write time of the anchor are current
    uint32_t pos = 0;
    ChildEntry anchor;
    std::deque<ChildEntry> ahead;
    uint64_t structure_epoch = 0;
    uint64_t value_epoch = 0;
};

// What a key handle refers to.
struct KeyObject {
    RegistryStore* store = nullptr;
    int64_t id = 0;
    int64_t parent_id = 0;
    std::string path;  // folded full path; empty for the root
    uint32_t access = 0;
    bool is_root = false;
    // Guarded by the store's mutex.
    bool closed = false;
    EnumCursor cursor;
};

// Change stamps of a key: the sequence numbers of the last value change
// (vself) and subkey creation or deletion (nself) in the key itself, and in
// its whole subtree (vtree, ntree).
struct Stamps {
    int64_t vself = 0;
    int64_t vtree = 0;
    int64_t nself = 0;
    int64_t ntree = 0;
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

    const StoreFiles& files() const { return files_; }
    const std::shared_ptr<KeyObject>& root() const { return root_; }

    // Opens parent\subkey (create: creating what is missing) with the access
    // asked for. An empty subkey opens the parent's key again.
    int32_t Open(KeyObject& parent, std::string_view subkey, uint32_t access, bool create,
                 std::shared_ptr<KeyObject>* out);
    int32_t DeleteKey(KeyObject& parent, std::string_view subkey);
    int32_t QueryValue(KeyObject& key, std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size);
    int32_t SetValue(KeyObject& key, std::string_view name, uint32_t type, std::string_view data);
    int32_t DeleteValue(KeyObject& key, std::string_view name);
    int32_t EnumKey(KeyObject& key, uint32_t index, char* name, uint32_t* name_length, uint64_t* last_write);
    int32_t EnumValue(KeyObject& key, uint32_t index, char* name, uint32_t* name_length, uint32_t* type,
                      uint8_t* data, uint32_t* data_size);

    // For change notification: the handle must allow KEY_NOTIFY.
    int32_t CheckNotifyAccess(KeyObject& key);
    // 0, kErrorKeyDeleted when the key is gone, kStampsPending (published
    // view only), or another failure.
    int32_t ReadStamps(int64_t key_id, Stamps* out, StampView view = StampView::kCurrent);

    // Write groups of the calling thread; nested, matched on that thread.
    // An End without its Begin (or after a fork) does nothing.
    void BeginGroup();
    void EndGroup();

    // The handle is being closed: drop its cursor. Later calls through it fail.
    void Forget(KeyObject& key);

private:
    enum class State { kUnopened, kOpen, kAbsent, kDenied, kBad };
    enum StatementId : int;
    class WriteScope;

    // Opens the database on first use (and again after fork). 0 when open;
    // otherwise the result of the state: kAbsent leaves an empty, read-only
    // root; kDenied and kBad fail every call.
    int32_t Ensure();
    int32_t OpenDatabase();
    int32_t InitialiseSchema();
    int PrepareStatements();
    void DropConnection();

    uint32_t Granted(const KeyObject& key) const;
    // The checks before a call on a handle: still open, store usable, right
    // granted. 0 with *state from Ensure() (kAbsent or open), else the error.
    int32_t Admit(const KeyObject& key, uint32_t right, int32_t* state);
    const Statement& S(StatementId id) const;
    int32_t KeyExists(int64_t id);  // 0, kErrorKeyDeleted or a failure
    // The root's counters as a write found them, and the sequence number
    // it stamps its changes with.
    struct Counters {
        int64_t before_seq = 0;
        int64_t before_structure = 0;
        int64_t seq = 0;
    };
    int32_t NextSeq(Counters* counters);
    void Committed(const Counters& write, bool structural);
    // Stamps key id (statement self) and its ancestors (statement tree) with seq.
    int32_t Stamp(int64_t id, int64_t seq, StatementId self, StatementId tree, int64_t now);
    int32_t Ancestors(int64_t id, const std::vector<int64_t>** out);
    void Ring(int64_t seq);
    // Announces a change: at once, or at the end of the caller's group.
    void Published(int64_t seq);

    // Write groups (mutex held).
    bool Grouped() const;  // the calling thread is in a group of this store
    // Waits while another thread's group is open.
    void AwaitOwnTurn(std::unique_lock<std::mutex>& lock);
    void CommitGroup();
    void GroupLost();

    // Enumeration helpers (mutex held).
    void RefreshEpochs();
    int32_t Fetch(int64_t parent, const std::string* after, uint32_t offset, std::deque<ChildEntry>* out);
    int32_t Realign(KeyObject& key);
    void ChildCreated(int64_t parent, const ChildEntry& child);
    void ChildDeleted(int64_t parent, const std::string& fold);
    void ChildValuesChanged(int64_t parent);

    StoreFiles files_;
    std::shared_ptr<KeyObject> root_;

    std::mutex mutex_;
    State state_ = State::kUnopened;
    bool writable_ = false;
    uint64_t fork_generation_ = 0;
    std::unique_ptr<Checkpointer> checkpointer_;  // before the connection: outlives it
    Database db_;
    std::unique_ptr<Statement[]> statements_;
    int bell_fd_ = -1;

    // Change detection for the enumeration cursors.
    int64_t seen_bell_ = -1;
    int64_t seen_seq_ = -1;
    int64_t seen_structure_ = -1;
    uint64_t structure_epoch_ = 0;
    uint64_t value_epoch_ = 0;
    std::unordered_multimap<int64_t, KeyObject*> cursors_;  // by the enumerated key's id
    std::unordered_map<int64_t, std::vector<int64_t>> ancestors_;  // parent, grandparent, ..., root

    // Subtree stamps a group owes the ancestors of what it changed. They
    // are written once per ancestor at the commit rather than once per
    // change; the root's, which carry the sequence, are written at once.
    struct TreeStamps {
        int64_t v = 0;
        int64_t n = 0;
    };
    struct TreeStamp {
        int64_t key;
        bool value;  // vtree, else ntree
        int64_t seq;
    };
    struct Group {
        std::thread::id owner;  // no thread: no group
        int depth = 0;
        uint64_t fork_generation = 0;
        bool open = false;        // its transaction has begun
        int64_t seq = 0;          // sequence number of its last change, 0 before one
        int64_t newest_key = 0;   // the largest key id it created
        std::unordered_map<int64_t, TreeStamps> trees;
    };
    Group group_;
    std::vector<TreeStamp> call_trees_;  // the running call's, kept once it succeeds
    std::condition_variable group_ended_;
};

}  // namespace zc::posix
