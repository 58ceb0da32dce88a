// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "catalogue/catalogue_store.h"
#include "core/status.h"
#include "support/fault_host.h"
#include "support/library.h"

namespace zc::test {
namespace {

// Exercises opening, removing and closing catalogue entries against a store set up by the fixture.
// Entries are made and checked directly through registry helpers, so the functions under test are
// not used to judge themselves. Where the number or order of registry calls matters, a
// ScopedFaultHost is put in place to record them and to refuse chosen ones; it sees only what
// happens after it is constructed.
class CatalogueStoreTest : public StoreTest {
protected:
    void PutEntry(const std::string& relative) { CreateKey(RootLocalMachine(), kCataloguePath + "\\" + relative); }
    bool EntryExists(const std::string& relative) { return KeyExists(RootLocalMachine(), kCataloguePath + "\\" + relative); }
};

TEST_F(CatalogueStoreTest, ReadOnlyFormNeedsTheKeyCreatingFormMakesIt) {
    RegKey key;
    // Relies on the fixture starting without a catalogue key; the second open further down
    // succeeds only because the creating form has made it.
    EXPECT_EQ(OpenCatalogueKey(key, 0), StatusKeyOpenFailed);
    EXPECT_FALSE(key);
    EXPECT_EQ(OpenCatalogueKey(key, 1), StatusOk);
    EXPECT_TRUE(key);
    key.Close();
    EXPECT_EQ(OpenCatalogueKey(key, 0), StatusOk);
    EXPECT_EQ(SubkeyNames(RootLocalMachine(), kCataloguePath), std::vector<std::string>{});
}

// The failure has its own status, distinct from the StatusKeyOpenFailed of the form that doesn't
// create.
TEST_F(CatalogueStoreTest, CreatingFormFailureIsKeyCreateFailed) {
    ScopedFaultHost fault;
    fault->FailWhen(HostOp::RegCreateKeyEx, [](const char*) { return true; });
    RegKey key;
    EXPECT_EQ(OpenCatalogueKey(key, 1), StatusKeyCreateFailed);
    EXPECT_FALSE(key);
}

TEST_F(CatalogueStoreTest, EntryNamesUpTo221CharactersAreOpened) {
    // Both braces count towards the length: 1 + 61 + 1 = 63, and likewise 221 and 222.
    const std::string k63 = "{" + std::string(61, 'a') + "}";
    const std::string k221 = "{" + std::string(219, 'b') + "}";
    const std::string k222 = "{" + std::string(220, 'c') + "}";
    PutEntry(k63);
    PutEntry(k221);
    PutEntry(k222);
    RegKey entry;
    EXPECT_EQ(OpenCatalogueEntry(k63.c_str(), entry), StatusOk);
    EXPECT_EQ(OpenCatalogueEntry(k221.c_str(), entry), StatusOk);
    // Installed after the two successful opens, so that the call count below covers the overlong
    // name alone. That key does exist, so zero calls show that the length check refused it before
    // the registry was asked.
    ScopedFaultHost fault;
    EXPECT_EQ(OpenCatalogueEntry(k222.c_str(), entry), StatusKeyOpenFailed);
    // The slot still held the 221-character entry, so a refused name must also empty it.
    EXPECT_FALSE(entry);
    EXPECT_EQ(fault->Calls(HostOp::RegOpenKeyEx), 0);
    EXPECT_EQ(OpenCatalogueEntry("{absent}", entry), StatusKeyOpenFailed);
}

TEST_F(CatalogueStoreTest, RemovingAnEntryTakesEverythingBelowIt) {
    PutEntry("{deep}\\one\\two");
    PutEntry("{deep}\\one\\other");
    PutEntry("{deep}\\three");
    // A value at the deepest level shows that keys holding data are removed too, not just bare
    // ones.
    PutValue(RootLocalMachine(), kCataloguePath + "\\{deep}\\one\\two", "v", Dword(1));
    PutEntry("{neighbour}");
    RegKey catalogue;
    ASSERT_EQ(OpenCatalogueKey(catalogue, 1), StatusOk);
    RegKey slot;
    ASSERT_EQ(OpenCatalogueEntry("{deep}", slot), StatusOk);
    char name[kEntryNameSize] = "{deep}";
    // Success closes the slot and clears the name, so neither can be used again for the deleted
    // entry.
    EXPECT_TRUE(RemoveCatalogueEntry(slot, name, catalogue.get()));
    EXPECT_FALSE(slot);
    EXPECT_EQ(name[0], '\0');
    EXPECT_FALSE(EntryExists("{deep}"));
    EXPECT_TRUE(EntryExists("{neighbour}"));

    // The slot is empty now: a second call does nothing at all.
    std::strcpy(name, "{neighbour}");
    // It is the slot that decides, not the name: with a valid name and an open catalogue, the
    // neighbour still has to survive.
    EXPECT_FALSE(RemoveCatalogueEntry(slot, name, catalogue.get()));
    EXPECT_STREQ(name, "{neighbour}");
    EXPECT_TRUE(EntryExists("{neighbour}"));
}

TEST_F(CatalogueStoreTest, A63CharacterEntryIsRemovedLikeAnyOther) {
    const std::string k63 = "{" + std::string(61, 'z') + "}";
    PutEntry(k63);
    RegKey catalogue, slot;
    ASSERT_EQ(OpenCatalogueKey(catalogue, 1), StatusOk);
    ASSERT_EQ(OpenCatalogueEntry(k63.c_str(), slot), StatusOk);
    char name[kEntryNameSize];
    std::strcpy(name, k63.c_str());
    EXPECT_TRUE(RemoveCatalogueEntry(slot, name, catalogue.get()));
    EXPECT_FALSE(EntryExists(k63));
}

// Deletion works from the leaves up, since a key with children is refused. After the refusal the
// walk must not ask for the same first child again, or it would never end.
TEST_F(CatalogueStoreTest, ASubkeyThatCannotBeDeletedEndsTheWalkAfterOneAttempt) {
    PutEntry("{e}\\a-stuck\\inner");
    PutEntry("{e}\\b-fine");
    // In place before the keys are opened, so that the count of open keys at the end includes the
    // catalogue key.
    ScopedFaultHost fault;
    RegKey catalogue, slot;
    ASSERT_EQ(OpenCatalogueKey(catalogue, 1), StatusOk);
    ASSERT_EQ(OpenCatalogueEntry("{e}", slot), StatusOk);
    char name[kEntryNameSize] = "{e}";
    // "a-stuck" sorts ahead of "b-fine", so the refusal comes while a sibling is still waiting;
    // that sibling must be left untouched.
    fault->FailWhen(HostOp::RegDeleteKey, [](const char* n) { return std::string(n) == "a-stuck"; });
    EXPECT_FALSE(RemoveCatalogueEntry(slot, name, catalogue.get()));
    EXPECT_FALSE(slot);
    EXPECT_EQ(name[0], '\0');
    // inner, a-stuck (refused), then {e} itself (refused: a child is left).
    EXPECT_EQ(fault->Names(HostOp::RegDeleteKey), (std::vector<std::string>{"inner", "a-stuck", "{e}"}));
    EXPECT_TRUE(EntryExists("{e}\\a-stuck"));
    EXPECT_TRUE(EntryExists("{e}\\b-fine"));
    EXPECT_FALSE(EntryExists("{e}\\a-stuck\\inner"));
    EXPECT_EQ(fault->OpenKeys(), 1);  // the catalogue key, still ours
}

TEST_F(CatalogueStoreTest, AKeyThatCannotBeOpenedForEnumerationIsStillDeleted) {
    PutEntry("{leaf}");
    RegKey catalogue;
    ASSERT_EQ(OpenCatalogueKey(catalogue, 1), StatusOk);
    ScopedFaultHost fault;
    // Without the open, children can't be listed, but a leaf has none and the delete itself goes
    // through.
    fault->FailWhen(HostOp::RegOpenKeyEx, [](const char* n) { return std::string(n) == "{leaf}"; });
    EXPECT_TRUE(DeleteKeyTree(catalogue.get(), "{leaf}"));
    EXPECT_FALSE(EntryExists("{leaf}"));
}

TEST_F(CatalogueStoreTest, ClosingAnEmptySlotDoesNothing) {
    ScopedFaultHost fault;
    RegKey slot;
    // The name is optional. When given, it is cleared even though there was no key to close.
    CloseCatalogueEntry(slot, nullptr);
    char name[kEntryNameSize] = "{x}";
    CloseCatalogueEntry(slot, name);
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(fault->Calls(HostOp::RegCloseKey), 0);
}

}  // namespace
}  // namespace zc::test
