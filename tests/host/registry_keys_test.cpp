// SPDX-License-Identifier: MIT
// Registry keys: paths, names, creation, deletion, handles and access rights.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_test_util.h"

namespace zc::test {
namespace {

// The tests' own tree: the registry of a Windows machine is shared, and
// each test empties only Software\Zuro.
constexpr char kTree[] = "Software\\Zuro\\Keys";

// Joins with a single backslash, so the path must be non-empty and must not begin with one.
// InTree("Same") gives Software\Zuro\Keys\Same, while an empty path would leave a trailing
// backslash, a form that EmptyPathComponentsAreRefusedWithoutSideEffects expects to be refused.
std::string InTree(const std::string& path) { return std::string(kTree) + "\\" + path; }

class RegistryKeys : public StoreTest {};

TEST_F(RegistryKeys, CreateMakesEveryMissingKeyAboveIt) {
    RegKey deep;
    // One call has to make six nested keys, from Software down to Selected. The loop below opens
    // four of those above the last; 1.0 is not in its list, but the path ending in TavinHph runs
    // through it.
    ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\ZuroControl\\1.0\\TavinHph\\Selected", &deep), 0);
    for (const char* path : {"Software", "Software\\Zuro", "Software\\Zuro\\ZuroControl",
                             "Software\\Zuro\\ZuroControl\\1.0\\TavinHph"}) {
        RegKey key;
        EXPECT_EQ(Open(RootCurrentUser(), path, &key), 0) << path;
    }
    RegKey zuro;
    ASSERT_EQ(Open(RootCurrentUser(), "Software\\Zuro", &zuro), 0);
    // Subkeys names direct children only: 1.0, TavinHph and Selected exist further down and must
    // not show up here.
    EXPECT_EQ(Subkeys(zuro.get()), std::vector<std::string>{"ZuroControl"});

    // Creating an existing key opens it.
    RegKey again;
    ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\ZuroControl\\1.0\\TavinHph\\Selected", &again), 0);
    // Both handles are open at once. The 7 written through the second is read through the first,
    // which proves that they refer to one key and not to two of the same name.
    ASSERT_EQ(SetDword(again.get(), "RoomID", 7), 0);
    EXPECT_EQ(ReadValue(deep.get(), "RoomID").bytes, DwordBytes(7));
}

TEST_F(RegistryKeys, OpenFailsForMissingKeyAndLeavesHandleNull) {
    // Starts from a non-null value so that the null checked below can only have been written by
    // the failing call. Starting from null, the test would pass even if the call left its output
    // alone.
    HKey key = reinterpret_cast<HKey>(uintptr_t{0x1234});
    EXPECT_EQ(host().RegOpenKeyEx(RootCurrentUser(), "Software\\Missing", 0, kKeyRead, &key), kErrorFileNotFound);
    EXPECT_EQ(key, nullptr);
    RegKey software;
    ASSERT_EQ(Create(RootCurrentUser(), "Software", &software), 0);
    RegKey deeper;
    // Two components are missing here instead of one, and the start is an open key instead of a
    // root; the error stays the same.
    EXPECT_EQ(Open(software.get(), "Missing\\Deeper", &deeper), kErrorFileNotFound);
}

TEST_F(RegistryKeys, RelativeOpenThroughAnOpenKey) {
    RegKey software;
    ASSERT_EQ(Create(RootCurrentUser(), "Software", &software), 0);
    RegKey filters;
    ASSERT_EQ(Create(software.get(), "Zuro\\Filters", &filters), 0);
    ASSERT_EQ(SetDword(filters.get(), "Count", 3), 0);
    RegKey absolute;
    // Software opened first and then Zuro\Filters below it must lead to the same key as the full
    // path from the root, so the 3 stored through the relative handle is found through this one.
    ASSERT_EQ(Open(RootCurrentUser(), "Software\\Zuro\\Filters", &absolute), 0);
    EXPECT_EQ(ReadValue(absolute.get(), "Count").bytes, DwordBytes(3));
}

TEST_F(RegistryKeys, NamesCompareWithoutCaseAndKeepTheirCase) {
    RegKey key;
    ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\Keys\\MixedCase", &key), 0);
    ASSERT_EQ(SetDword(key.get(), "V", 1), 0);

    RegKey upper;
    ASSERT_EQ(Open(RootCurrentUser(), "SOFTWARE\\ZURO\\KEYS\\MIXEDCASE", &upper), 0);
    // The value name differs in case too: it was written as V and is looked up as v.
    EXPECT_EQ(ReadValue(upper.get(), "v").bytes, DwordBytes(1));
    RegKey created;
    // Create has to find the existing key under the lower-case spelling. If it compared case, it
    // would add a second branch, and the listings below would show two names at some level.
    ASSERT_EQ(Create(RootCurrentUser(), "software\\zuro\\keys\\mixedcase", &created), 0);

    RegKey tree;
    ASSERT_EQ(Open(RootCurrentUser(), "software\\zuro\\keys", &tree), 0);
    // Comparing the whole vector checks two things at once: that there is one subkey, and that it
    // is spelled as at its first creation, not as in the later calls.
    EXPECT_EQ(Subkeys(tree.get()), std::vector<std::string>{"MixedCase"});
    RegKey zuro;
    ASSERT_EQ(Open(RootCurrentUser(), "SOFTWARE\\zuro", &zuro), 0);
    EXPECT_EQ(Subkeys(zuro.get()), std::vector<std::string>{"Keys"});
}

TEST_F(RegistryKeys, EmptyPathComponentsAreRefusedWithoutSideEffects) {
    // In these paths at least one component between, before or after the backslashes is empty; the
    // fifth, for example, splits into A and two empty names. A path that is empty as a whole is
    // another case: it opens the same key again, as NullOrEmptySubkeyOpensTheSameKeyAgain shows.
    for (const char* path : {"\\", "\\Software", "Software\\", "Software\\\\Zuro", "A\\\\", "\\\\"}) {
        HKey key = nullptr;
        // Only a non-zero result is required, so a host is free in its choice of error code. The
        // output handle must stay null in either call.
        EXPECT_NE(host().RegCreateKeyEx(RootCurrentUser(), path, 0, kKeyAllAccess, &key), 0) << path;
        EXPECT_EQ(key, nullptr) << path;
        EXPECT_NE(host().RegOpenKeyEx(RootCurrentUser(), path, 0, kKeyRead, &key), 0) << path;
        EXPECT_EQ(key, nullptr) << path;
    }
    // Some of the paths begin with a usable name. A create that made keys while still walking the
    // path would leave Software or A behind before it met the empty component; the empty list
    // rules that out.
    EXPECT_TRUE(Subkeys(RootCurrentUser()).empty());
}

TEST_F(RegistryKeys, DotAndDotDotArePlainNames) {
    RegKey tree;
    ASSERT_EQ(Create(RootCurrentUser(), kTree, &tree), 0);
    RegKey key;
    // Makes three nested keys named A, a single dot and a double dot. A host that resolved the
    // dots as a file system does would end at the tree itself and store Deep there; the listings
    // below find one real key at each level instead.
    ASSERT_EQ(Create(tree.get(), "A\\.\\..", &key), 0);
    ASSERT_EQ(SetDword(key.get(), "Deep", 1), 0);

    RegKey a;
    ASSERT_EQ(Open(tree.get(), "A", &a), 0);
    EXPECT_EQ(Subkeys(a.get()), std::vector<std::string>{"."});
    RegKey dot;
    ASSERT_EQ(Open(a.get(), ".", &dot), 0);
    EXPECT_EQ(Subkeys(dot.get()), std::vector<std::string>{".."});
    EXPECT_EQ(ReadValue(a.get(), "Deep").rc, kErrorFileNotFound);  // ".." did not climb back to A
    EXPECT_EQ(Subkeys(tree.get()), std::vector<std::string>{"A"});
}

TEST_F(RegistryKeys, NullOrEmptySubkeyOpensTheSameKeyAgain) {
    RegKey key;
    ASSERT_EQ(Create(RootCurrentUser(), InTree("Same"), &key), 0);
    // The cast gives both list elements the type const char*. A bare nullptr beside a string
    // literal would leave the element type of the braced list undeducible, and the loop would not
    // compile.
    for (const char* subkey : {static_cast<const char*>(nullptr), ""}) {
        RegKey again;
        ASSERT_EQ(host().RegOpenKeyEx(key.get(), subkey, 0, kKeyAllAccess, again.out()), 0);
        ASSERT_NE(again.get(), nullptr);
        // The result is a second handle with its own value, not the first one handed back, so
        // closing one need not end the other. Both still refer to the same key, as the 5 written
        // through one and read through the other shows.
        EXPECT_NE(again.get(), key.get());
        ASSERT_EQ(SetDword(again.get(), "Through", 5), 0);
        EXPECT_EQ(ReadValue(key.get(), "Through").bytes, DwordBytes(5));
    }
    // The root opened again is the root: the tree is found below it.
    RegKey root_again;
    ASSERT_EQ(host().RegOpenKeyEx(RootCurrentUser(), nullptr, 0, kKeyRead, root_again.out()), 0);
    RegKey tree;
    ASSERT_EQ(Open(root_again.get(), kTree, &tree), 0);
    EXPECT_EQ(Subkeys(tree.get()), std::vector<std::string>{"Same"});
}

TEST_F(RegistryKeys, KeyNamesUpTo255Characters) {
    std::string longest(255, 'k');
    RegKey key;
    // The limit applies to one component, not to the path: Software\Zuro\Keys has 18 characters,
    // so this path has 18 + 1 + 255 = 274 and is still accepted.
    ASSERT_EQ(Create(RootCurrentUser(), InTree(longest), &key), 0);
    RegKey tree;
    ASSERT_EQ(Open(RootCurrentUser(), kTree, &tree), 0);
    EXPECT_EQ(Subkeys(tree.get()), std::vector<std::string>{longest});

    HKey too_long = nullptr;
    // With 256 characters the name is one over the limit. It must be refused, not cut: cut to 255
    // it would match the existing key and the call would succeed.
    EXPECT_NE(host().RegCreateKeyEx(RootCurrentUser(), InTree(longest + "k").c_str(), 0, kKeyAllAccess, &too_long),
              0);
    EXPECT_EQ(too_long, nullptr);
    EXPECT_EQ(Subkeys(tree.get()).size(), 1u);
}

TEST_F(RegistryKeys, NamesAreArbitraryBytes) {
    // Quotes, SQL text, control and high bytes: names are data, never code.
    const std::vector<std::string> names = {"it's", "a\"b", "x'); DROP TABLE keys; --", "\x01\x7f\x80\xff", "%_*?",
                                            "with space", "/slash/"};
    RegKey parent;
    ASSERT_EQ(Create(RootCurrentUser(), InTree("Names"), &parent), 0);
    // The same text serves as key name, value name and data. The list holds no backslash, because
    // in a key path that would separate components; a forward slash is an ordinary character and
    // stays within one name.
    for (const std::string& name : names) {
        RegKey key;
        ASSERT_EQ(Create(parent.get(), name, &key), 0) << name;
        ASSERT_EQ(SetBytes(key.get(), name.c_str(), kRegSz, name), 0) << name;
    }
    for (const std::string& name : names) {
        RegKey key;
        ASSERT_EQ(Open(parent.get(), name, &key), 0) << name;
        EXPECT_EQ(ReadValue(key.get(), name.c_str()).bytes, name);
    }
    // Seven names must give seven keys, so no two were taken for the same one and "%_*?" did not
    // act as a pattern. Only the number is compared, which leaves the listing order open.
    EXPECT_EQ(Subkeys(parent.get()).size(), names.size());
}

TEST_F(RegistryKeys, DeleteKeyRefusesKeysWithSubkeys) {
    RegKey child;
    ASSERT_EQ(Create(RootCurrentUser(), InTree("Parent\\Child"), &child), 0);
    RegKey tree;
    ASSERT_EQ(Open(RootCurrentUser(), kTree, &tree), 0);
    // Deletion is not recursive. The error here stands for the subkey, not for a right the handle
    // lacks: the same call through the same handle succeeds below once Child is gone.
    EXPECT_EQ(host().RegDeleteKey(tree.get(), "Parent"), kErrorAccessDenied);
    EXPECT_EQ(Subkeys(tree.get()), std::vector<std::string>{"Parent"});

    // The key to delete may be given as a path of several components, in any case. The handle in
    // child is still open at this point and does not keep its key from being deleted.
    EXPECT_EQ(host().RegDeleteKey(tree.get(), "PARENT\\child"), 0);
    EXPECT_EQ(host().RegDeleteKey(tree.get(), "Parent"), 0);
    EXPECT_TRUE(Subkeys(tree.get()).empty());
    EXPECT_EQ(host().RegDeleteKey(tree.get(), "Parent"), kErrorFileNotFound);
}

TEST_F(RegistryKeys, DeleteKeyTakesItsValuesWithIt) {
    RegKey key;
    ASSERT_EQ(Create(RootCurrentUser(), InTree("Gone"), &key), 0);
    ASSERT_EQ(SetDword(key.get(), "V", 1), 0);
    key.Close();
    ASSERT_EQ(host().RegDeleteKey(RootCurrentUser(), InTree("Gone").c_str()), 0);
    // Makes a fresh key at the old path. If values outlived their key and were found again by
    // path, V would return here; both the lookup and the listing must show that it does not.
    ASSERT_EQ(Create(RootCurrentUser(), InTree("Gone"), &key), 0);
    EXPECT_EQ(ReadValue(key.get(), "V").rc, kErrorFileNotFound);
    EXPECT_TRUE(ValueNames(key.get()).empty());
}

TEST_F(RegistryKeys, HandleOfADeletedKeyFailsEveryOperation) {
    // A raw handle is used so that the test can close it itself and check the result at the end.
    HKey key = nullptr;
    ASSERT_EQ(host().RegCreateKeyEx(RootCurrentUser(), InTree("Doomed").c_str(), 0, kKeyAllAccess, &key), 0);
    ASSERT_EQ(SetDword(key, "V", 1), 0);
    ASSERT_EQ(host().RegDeleteKey(RootCurrentUser(), InTree("Doomed").c_str()), 0);
    // A new key of the same name is another key: the old handle stays dead.
    RegKey reborn;
    ASSERT_EQ(Create(RootCurrentUser(), InTree("Doomed"), &reborn), 0);
    // The new key holds a V of its own, so a handle that looked its key up by path again would
    // show itself: the query below would succeed with 2, or the write would change it to 3.
    ASSERT_EQ(SetDword(reborn.get(), "V", 2), 0);

    uint32_t value = 0;
    uint32_t size = sizeof value;
    char name[64];
    uint32_t length = sizeof name;
    EXPECT_EQ(host().RegQueryValueEx(key, "V", nullptr, reinterpret_cast<uint8_t*>(&value), &size),
              kErrorKeyDeleted);
    EXPECT_EQ(host().RegQueryValueEx(key, "V", nullptr, nullptr, nullptr), kErrorKeyDeleted);
    EXPECT_EQ(SetDword(key, "V", 3), kErrorKeyDeleted);
    EXPECT_EQ(host().RegDeleteValue(key, "V"), kErrorKeyDeleted);
    EXPECT_EQ(host().RegEnumKeyEx(key, 0, name, &length, nullptr), kErrorKeyDeleted);
    // The length is both input and output, so it is set again before the next enumeration.
    length = sizeof name;
    EXPECT_EQ(host().RegEnumValue(key, 0, name, &length, nullptr, nullptr, nullptr), kErrorKeyDeleted);
    RegKey sub;
    EXPECT_EQ(Create(key, "Sub", &sub), kErrorKeyDeleted);
    // On a live key an empty path gives another handle to the same key. On a deleted one it must
    // fail too, or it would be a way to get a working handle back.
    EXPECT_EQ(Open(key, "", &sub), kErrorKeyDeleted);
    EXPECT_EQ(host().RegDeleteKey(key, "Sub"), kErrorKeyDeleted);
    ObjectHandle event;
    // A real event is supplied so that the deleted key is the one reason for the notification call
    // to fail.
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    EXPECT_EQ(host().RegNotifyChangeKeyValue(key, true, kNotifyChangeLastSet, event.get(), true), kErrorKeyDeleted);

    EXPECT_EQ(ReadValue(reborn.get(), "V").bytes, DwordBytes(2));
    // The key is gone but the handle is still an open one, so it has to be closed, and closing it
    // succeeds. That is the difference between kErrorKeyDeleted and kErrorInvalidHandle.
    EXPECT_EQ(host().RegCloseKey(key), 0);
}

TEST_F(RegistryKeys, UnknownAndClosedHandlesAreInvalid) {
    HKey bogus = reinterpret_cast<HKey>(uintptr_t{0x7654320});
    uint32_t size = 0;
    EXPECT_EQ(host().RegQueryValueEx(bogus, "V", nullptr, nullptr, &size), kErrorInvalidHandle);
    EXPECT_EQ(SetDword(bogus, "V", 1), kErrorInvalidHandle);
    EXPECT_EQ(host().RegCloseKey(bogus), kErrorInvalidHandle);
    HKey other_root = reinterpret_cast<HKey>(uintptr_t{0x80000000u});  // HKEY_CLASSES_ROOT
    RegKey key;
    EXPECT_EQ(Create(other_root, "Software", &key), kErrorInvalidHandle);

    HKey closed = nullptr;
    ASSERT_EQ(host().RegCreateKeyEx(RootCurrentUser(), "Software", 0, kKeyAllAccess, &closed), 0);
    ASSERT_EQ(host().RegCloseKey(closed), 0);
    // No key is opened between the first close and these checks, since a handle value issued again
    // in the meantime could make them succeed.
    EXPECT_EQ(host().RegCloseKey(closed), kErrorInvalidHandle);
    EXPECT_EQ(SetDword(closed, "V", 1), kErrorInvalidHandle);
}

TEST_F(RegistryKeys, ClosingARootIsHarmless) {
    // Closing a root reports success but must not take effect: the calls below go on using both
    // roots. They also show that a root can hold values directly, without a key below it.
    EXPECT_EQ(host().RegCloseKey(RootCurrentUser()), 0);
    EXPECT_EQ(host().RegCloseKey(RootLocalMachine()), 0);
    RegKey key;
    EXPECT_EQ(Create(RootCurrentUser(), "Software", &key), 0);
    EXPECT_EQ(SetDword(RootLocalMachine(), "OnTheRoot", 1), 0);
    EXPECT_EQ(ReadValue(RootLocalMachine(), "OnTheRoot").bytes, DwordBytes(1));
}

TEST_F(RegistryKeys, TheTwoRootsAreSeparate) {
    RegKey user;
    ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro", &user), 0);
    ASSERT_EQ(SetDword(user.get(), "V", 1), 0);
    RegKey machine;
    // The path exists under the user root at this moment, yet must be missing here. Once created
    // under the machine root it starts without V.
    EXPECT_EQ(Open(RootLocalMachine(), "Software\\Zuro", &machine), kErrorFileNotFound);
    ASSERT_EQ(Create(RootLocalMachine(), "Software\\Zuro", &machine), 0);
    EXPECT_EQ(ReadValue(machine.get(), "V").rc, kErrorFileNotFound);
}

// ---- Access rights ------------------------------------------------------------

struct AccessCase {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits or underscores.
    const char* label;
    uint32_t access;
    // What the handle must allow; false means kErrorAccessDenied. The query flag covers reading
    // and enumerating values, set covers writing and deleting them.
    bool query, set, enum_keys, notify;
};

class AccessRights : public StoreTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessRights, HandleAllowsOnlyWhatItWasOpenedFor) {
    const AccessCase& c = GetParam();
    {
        RegKey setup;
        // The child key and the value V give the enumerations and the query something to find.
        // Without them a permitted call would fail with another error, and the result would no
        // longer depend on the rights alone.
        ASSERT_EQ(Create(RootCurrentUser(), InTree("Rights\\Child"), &setup), 0);
        ASSERT_EQ(Open(RootCurrentUser(), InTree("Rights"), &setup, kKeyAllAccess), 0);
        ASSERT_EQ(SetDword(setup.get(), "V", 1), 0);
    }
    RegKey key;
    // Opening must succeed for every mask in the table, even 0. Rights are tested when a call is
    // made through the handle, not by refusing the handle.
    ASSERT_EQ(Open(RootCurrentUser(), InTree("Rights"), &key, c.access), 0);
    auto expect = [](bool allowed) { return allowed ? kErrorSuccess : kErrorAccessDenied; };

    uint32_t value = 0;
    uint32_t size = sizeof value;
    EXPECT_EQ(host().RegQueryValueEx(key.get(), "V", nullptr, reinterpret_cast<uint8_t*>(&value), &size),
              expect(c.query));
    char name[64];
    uint32_t length = sizeof name;
    EXPECT_EQ(host().RegEnumValue(key.get(), 0, name, &length, nullptr, nullptr, nullptr), expect(c.query));
    length = sizeof name;
    EXPECT_EQ(host().RegEnumKeyEx(key.get(), 0, name, &length, nullptr), expect(c.enum_keys));
    EXPECT_EQ(SetDword(key.get(), "W", 2), expect(c.set));
    // Comes after the query and the value enumeration because it removes the V that both rely on.
    EXPECT_EQ(host().RegDeleteValue(key.get(), "V"), expect(c.set));
    ObjectHandle event;
    ASSERT_EQ(host().CreateEvent(event.out()), 0);
    // The last argument asks for asynchronous notice through the event. Without it the call would
    // wait for a change that no one makes.
    EXPECT_EQ(host().RegNotifyChangeKeyValue(key.get(), true, kNotifyChangeLastSet, event.get(), true),
              expect(c.notify));
}

// The masks that combine rights come first, then single rights, which show that none brings
// another with it. KeyWrite, for example, may set a value but not read it back.
INSTANTIATE_TEST_SUITE_P(
    Masks, AccessRights,
    ::testing::Values(AccessCase{"KeyRead", kKeyRead, true, false, true, true},
                      AccessCase{"KeyWrite", kKeyWrite, false, true, false, false},
                      AccessCase{"KeyAllAccess", kKeyAllAccess, true, true, true, true},
                      AccessCase{"NotifyOnly", kKeyNotify, false, false, false, true},
                      AccessCase{"QueryValueOnly", kKeyQueryValue, true, false, false, false},
                      AccessCase{"EnumerateOnly", kKeyEnumerateSubKeys, false, false, true, false},
                      AccessCase{"SetValueOnly", kKeySetValue, false, true, false, false},
                      AccessCase{"Nothing", 0, false, false, false, false}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.label); });

TEST_F(RegistryKeys, CreateAndDeleteBelowAHandleAreCheckedAgainstTheStoreNotTheHandle) {
    // As the registry does: a key handle opened for reading may still be
    // the parent of a key created or deleted, when the store allows it.
    RegKey tree;
    ASSERT_EQ(Create(RootCurrentUser(), kTree, &tree), 0);
    RegKey reader;
    ASSERT_EQ(Open(RootCurrentUser(), kTree, &reader, kKeyRead), 0);
    RegKey child;
    // The new handle has the rights asked for in this call, not those of its parent: the write
    // through child succeeds, though reader itself was opened for reading only.
    ASSERT_EQ(Create(reader.get(), "Child", &child, kKeyAllAccess), 0);
    ASSERT_EQ(SetDword(child.get(), "V", 1), 0);
    child.Close();
    EXPECT_EQ(host().RegDeleteKey(reader.get(), "Child"), 0);
    EXPECT_TRUE(Subkeys(tree.get()).empty());
}

TEST_F(RegistryKeys, OpenKeyGrantsTheWidestAccess) {
    RegKey setup;
    ASSERT_EQ(Create(RootCurrentUser(), InTree("Entry"), &setup), 0);
    RegKey key;
    // RegOpenKey takes no access mask, so the handle's rights can only be seen by using it: both a
    // write and a read must work. It opens existing keys only, as the absent one below shows.
    ASSERT_EQ(host().RegOpenKey(RootCurrentUser(), InTree("Entry").c_str(), key.out()), 0);
    EXPECT_EQ(SetDword(key.get(), "V", 9), 0);
    EXPECT_EQ(ReadValue(key.get(), "V").bytes, DwordBytes(9));
    RegKey absent;
    EXPECT_EQ(host().RegOpenKey(RootCurrentUser(), InTree("Absent").c_str(), absent.out()), kErrorFileNotFound);
    EXPECT_EQ(absent.get(), nullptr);
}

}  // namespace
}  // namespace zc::test
