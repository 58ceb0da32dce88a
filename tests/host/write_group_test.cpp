// SPDX-License-Identifier: MIT
// Write groups as every host must keep them: a group may commit its calls
// together or not (the Windows registry commits each at once), but each call
// still succeeds or fails by itself, the writer reads its own writes, and
// everything written is there, and notified, once the group has ended.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "host/host_test_util.h"
#include "support/peer.h"

namespace zc::test {
namespace {

// Checks write groups through the host's registry calls, which any host's implementation must
// satisfy. A test makes its keys first, opens a ScopedGroup in an inner block and writes there, so
// that the closing brace ends the group. What follows the brace reads the result back through
// handles, old or newly opened, and in some tests through a Peer, a second process that prints
// what it finds. One fixture repeats its tests for each of the two roots; the other runs one test
// for each call of a table that must fail.
constexpr char kBase[] = "Software\\Zuro\\Group";

// root and peer_root must name the same root, once as a handle for this process and once as the
// word the peer takes on its command line. If they differed, the peer would look where the test
// wrote nothing.
struct RootCase {
    const char* label;
    HKey root;
    const char* peer_root;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RootCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.label; }

const RootCase kRoots[] = {{"User", RootCurrentUser(), "HKCU"}, {"Machine", RootLocalMachine(), "HKLM"}};

class WriteGroups : public StoreTest, public ::testing::WithParamInterface<RootCase> {
protected:
    HKey root() const { return GetParam().root; }
};

TEST_P(WriteGroups, WritesAreReadByTheWriterInsideAndAreAllThereAfterTheEnd) {
    RegKey base;
    ASSERT_EQ(Create(root(), kBase, &base), 0);
    ASSERT_EQ(SetDword(base.get(), "Old", 1), 0);
    {
        ScopedGroup group(root());
        RegKey entry;
        ASSERT_EQ(Create(base.get(), "Entry\\Deep", &entry), 0);
        // The count 7 takes in the six characters of "HD 600" and the zero that ends them. Built
        // without the count, the string would stop at that zero and the value would be stored
        // without its terminator.
        ASSERT_EQ(SetBytes(entry.get(), "Model", kRegSz, std::string("HD 600\0", 7)), 0);
        ASSERT_EQ(SetDword(entry.get(), "RoomID", 4), 0);
        ASSERT_EQ(SetDword(base.get(), "Old", 2), 0);
        ASSERT_EQ(SetDword(base.get(), "Gone", 3), 0);
        // The value exists only because of the write just before it, so the delete has to find
        // what this same group wrote.
        ASSERT_EQ(host().RegDeleteValue(base.get(), "Gone"), 0);
        // Created out of name order, and B is deleted again: the lists expected below are A, C,
        // Entry, whatever the order of creation.
        for (const char* name : {"C", "A", "B"}) {
            RegKey child;
            ASSERT_EQ(Create(base.get(), name, &child), 0) << name;
        }
        ASSERT_EQ(host().RegDeleteKey(base.get(), "B"), 0);

        // Inside the group, through the handles used and through new ones.
        EXPECT_EQ(ReadValue(entry.get(), "RoomID").bytes, DwordBytes(4));
        RegKey again;
        ASSERT_EQ(Open(root(), std::string(kBase) + "\\Entry\\Deep", &again), 0);
        EXPECT_EQ(ReadValue(again.get(), "Model").bytes, std::string("HD 600\0", 7));
        EXPECT_EQ(ReadValue(base.get(), "Old").bytes, DwordBytes(2));
        EXPECT_EQ(ReadValue(base.get(), "Gone").rc, kErrorFileNotFound);
        EXPECT_EQ(Subkeys(base.get()), (std::vector<std::string>{"A", "C", "Entry"}));
        EXPECT_EQ(ValueNames(base.get()), std::vector<std::string>{"Old"});
    }
    // A handle opened only after the end, so that this read does not lean on a handle that took
    // part in the group.
    RegKey reader;
    ASSERT_EQ(Open(root(), std::string(kBase) + "\\Entry\\Deep", &reader), 0);
    EXPECT_EQ(ReadValue(reader.get(), "RoomID").bytes, DwordBytes(4));
    EXPECT_EQ(ValueNames(reader.get()), (std::vector<std::string>{"Model", "RoomID"}));
    EXPECT_EQ(ReadValue(base.get(), "Old").bytes, DwordBytes(2));
    EXPECT_EQ(Subkeys(base.get()), (std::vector<std::string>{"A", "C", "Entry"}));

    // And so another process reads them.
    Peer peer({"get-dword", GetParam().peer_root, std::string(kBase) + "\\Entry\\Deep", "RoomID", "get-dword",
               GetParam().peer_root, kBase, "Old"});
    // The answers are expected in the order of the commands given to the peer: RoomID first, then
    // Old.
    EXPECT_TRUE(peer.Expect("dword 4"));
    EXPECT_TRUE(peer.Expect("dword 2"));
    EXPECT_EQ(peer.Wait().code, 0);
}

TEST_P(WriteGroups, NestedGroupsEndAtTheOutermostEnd) {
    RegKey base;
    ASSERT_EQ(Create(root(), kBase, &base), 0);
    {
        ScopedGroup outer(root());
        ASSERT_EQ(SetDword(base.get(), "First", 1), 0);
        {
            ScopedGroup inner(root());
            ASSERT_EQ(SetDword(base.get(), "Second", 2), 0);
        }
        // Still in the outer group: the writer goes on reading and writing.
        EXPECT_EQ(ReadValue(base.get(), "Second").bytes, DwordBytes(2));
        ASSERT_EQ(SetDword(base.get(), "Third", 3), 0);
        {
            ScopedGroup inner(root());
            // First was written in the outer group before either inner one began, so an inner
            // group must see and delete what the outer one wrote.
            ASSERT_EQ(host().RegDeleteValue(base.get(), "First"), 0);
        }
    }
    EXPECT_EQ(ValueNames(base.get()), (std::vector<std::string>{"Second", "Third"}));
    Peer peer({"get-dword", GetParam().peer_root, kBase, "Third"});
    EXPECT_TRUE(peer.Expect("dword 3"));
}

TEST_P(WriteGroups, NotificationArmedInAnotherProcessIsSignalledAfterTheEnd) {
    RegKey base;
    // The writes go to a key one level below the one the peer watches, so the change has to be
    // reported up the tree.
    ASSERT_EQ(Create(root(), std::string(kBase) + "\\Watched", &base), 0);
    Peer watcher({"wait-change", GetParam().peer_root, kBase, "10000"});
    // The group must not begin before this line arrives. Writes made before the peer had armed its
    // watch would not count as changes, and it would wait in vain.
    ASSERT_TRUE(watcher.Expect("armed"));
    {
        ScopedGroup group(root());
        ASSERT_EQ(SetDword(base.get(), "RoomID", 1), 0);
        ASSERT_EQ(SetDword(base.get(), "EffectID", 2), 0);
    }
    EXPECT_TRUE(watcher.Expect("changed"));
    EXPECT_EQ(watcher.Wait().code, 0);
}

// Armed inside the group, after some of its writes: only the writes after
// the arming are changes to report, also when the group commits them all
// together.
TEST_P(WriteGroups, NotificationArmedInsideTheGroupReportsTheWritesAfterIt) {
    RegKey base;
    ASSERT_EQ(Create(root(), std::string(kBase) + "\\Armed", &base), 0);
    ObjectHandle event;
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    // Both passes share the key and the event. A registration reports once, so the second pass
    // arms a new one after the first has been used up by its last write.
    for (const bool write_after : {false, true}) {
        SCOPED_TRACE(write_after ? "a write after the arming" : "none after the arming");
        {
            ScopedGroup group(root());
            // Each write changes the stored data. RoomID goes 1, 6, 3, 5 over the two passes and
            // EffectID 2, 4, so no write can be taken for one that changed nothing.
            ASSERT_EQ(SetDword(base.get(), "RoomID", write_after ? 3 : 1), 0);
            ASSERT_EQ(SetDword(base.get(), "EffectID", write_after ? 4 : 2), 0);
            ASSERT_EQ(host().RegNotifyChangeKeyValue(base.get(), false, kNotifyChangeLastSet, event.get(), true), 0);
            if (write_after) {
                ASSERT_EQ(SetDword(base.get(), "RoomID", 5), 0);
            }
        }
        // One line covers both passes: signalled must equal write_after. The pass without a later
        // write waits out its time in full, hence 300 ms there and up to 10 seconds where a signal
        // is due.
        EXPECT_EQ(host().WaitForSingleObject(event.get(), write_after ? 10000 : 300) == kWaitObject0, write_after);
        if (write_after) continue;
        // Silence alone would also come from a registration that was never made. This write,
        // outside the group, shows that it was armed and still pending.
        ASSERT_EQ(SetDword(base.get(), "RoomID", 6), 0);
        EXPECT_EQ(host().WaitForSingleObject(event.get(), 10000), kWaitObject0);
    }
}

INSTANTIATE_TEST_SUITE_P(Roots, WriteGroups, ::testing::ValuesIn(kRoots),
                         [](const ::testing::TestParamInfo<RootCase>& info) { return std::string(info.param.label); });

// ---- A call that fails inside a group fails alone ------------------------------

struct Setting {
    RegKey base;      // Software\Zuro\Group, all access
    RegKey reader;    // the same key, read only
    RegKey doomed;    // Software\Zuro\Group\Doomed, deleted inside the group before the failing call
};

// The call takes the Setting as an argument because the table is built before any test has opened
// the handles it works on.
struct FailingCall {
    const char* label;
    std::function<int32_t(Setting&)> call;
    int32_t error;
};

void PrintTo(const FailingCall& c, std::ostream* os) { *os << c.label; }

// Each call has one reason to fail. For example, "Before" does exist when the read-only handle
// tries to delete it, so only the handle's rights can refuse; a key deleted under an open handle
// gives kErrorKeyDeleted, while a name that was never there gives kErrorFileNotFound.
const FailingCall kFailingCalls[] = {
    {"SetThroughAReadOnlyHandle", [](Setting& s) { return SetDword(s.reader.get(), "W", 1); }, kErrorAccessDenied},
    {"DeleteValueThroughAReadOnlyHandle", [](Setting& s) { return host().RegDeleteValue(s.reader.get(), "Before"); },
     kErrorAccessDenied},
    {"SetOnADeletedKey", [](Setting& s) { return SetDword(s.doomed.get(), "W", 1); }, kErrorKeyDeleted},
    {"CreateBelowADeletedKey",
     [](Setting& s) {
         RegKey child;
         return Create(s.doomed.get(), "Child", &child);
     },
     kErrorKeyDeleted},
    {"DeleteAKeyWithSubkeys", [](Setting& s) { return host().RegDeleteKey(s.base.get(), "Parent"); },
     kErrorAccessDenied},
    {"DeleteAMissingKey", [](Setting& s) { return host().RegDeleteKey(s.base.get(), "Missing"); },
     kErrorFileNotFound},
    {"DeleteAMissingValue", [](Setting& s) { return host().RegDeleteValue(s.base.get(), "Missing"); },
     kErrorFileNotFound},
};

class FailingCallInAGroup : public StoreTest, public ::testing::WithParamInterface<FailingCall> {};

TEST_P(FailingCallInAGroup, FailsAloneAndTheGroupsOtherWritesStay) {
    Setting s;
    ASSERT_EQ(Create(RootLocalMachine(), kBase, &s.base), 0);
    {
        RegKey child;
        // Creates both levels at once. The child is what makes deleting Parent fail.
        ASSERT_EQ(Create(s.base.get(), "Parent\\Child", &child), 0);
    }
    ASSERT_EQ(Create(s.base.get(), "Doomed", &s.doomed), 0);
    ASSERT_EQ(Open(RootLocalMachine(), kBase, &s.reader, kKeyRead), 0);
    {
        ScopedGroup group(RootLocalMachine());
        ASSERT_EQ(SetDword(s.base.get(), "Before", 1), 0);
        RegKey made;
        ASSERT_EQ(Create(s.base.get(), "Made", &made), 0);
        // s.doomed stays open across this delete, and the two calls on a deleted key depend on
        // that.
        ASSERT_EQ(host().RegDeleteKey(s.base.get(), "Doomed"), 0);
        EXPECT_EQ(GetParam().call(s), GetParam().error);
        // The failure changed nothing, inside the group as after it.
        EXPECT_EQ(ReadValue(s.base.get(), "Before").bytes, DwordBytes(1));
        // Writing after the failure shows that the group is still usable. A host that rolled the
        // group back on an error would lose "Before"; one that closed it to writes would fail
        // here.
        ASSERT_EQ(SetDword(made.get(), "After", 2), 0);
    }
    EXPECT_EQ(ReadValue(s.base.get(), "Before").bytes, DwordBytes(1));
    // "W" is what the read-only handle tried to write, and that handle names this same key, so a
    // refused write that left something behind would show here.
    EXPECT_EQ(ReadValue(s.base.get(), "W").rc, kErrorFileNotFound);
    EXPECT_EQ(ValueNames(s.base.get()), std::vector<std::string>{"Before"});
    // Doomed is gone, so the delete made before the failure held, and Parent is there although one
    // case tried to delete it.
    EXPECT_EQ(Subkeys(s.base.get()), (std::vector<std::string>{"Made", "Parent"}));
    RegKey made;
    ASSERT_EQ(Open(s.base.get(), "Made", &made), 0);
    EXPECT_EQ(ReadValue(made.get(), "After").bytes, DwordBytes(2));
    RegKey child;
    // The refused delete of Parent must not have removed what lies below it either.
    EXPECT_EQ(Open(s.base.get(), "Parent\\Child", &child), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, FailingCallInAGroup, ::testing::ValuesIn(kFailingCalls),
                         [](const ::testing::TestParamInfo<FailingCall>& info) {
                             // The label becomes part of the test's name, so it must be unique in
                             // the table and made of letters and digits only.
                             return std::string(info.param.label);
                         });

}  // namespace
}  // namespace zc::test
