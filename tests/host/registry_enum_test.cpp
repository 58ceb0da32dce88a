// SPDX-License-Identifier: MIT
// Subkey enumeration by index: sorted without regard to case, stable under
// deletion at the index, exact while keys come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host/ascii.h"
#include "host/host_test_util.h"

namespace zc::test {
namespace {

class SubkeyEnumeration : public StoreTest {
protected:
    void SetUp() override { ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\Enum", &key_), 0); }
    // A failed assertion here returns from Add only; the test that called it goes on.
    void Add(const std::string& name) {
        RegKey child;
        ASSERT_EQ(Create(key_.get(), name, &child), 0) << name;
    }
    RegKey key_;
};

// Upper-case order, as the registry compares names.
std::string Upper(const std::string& name) { return FoldUpper(name); }

TEST_F(SubkeyEnumeration, SortedWithoutRegardToCase) {
    for (const char* name : {"b", "A", "c", "_x", "a1", "B2", "Zz", "0"}) Add(name);
    // The underscore tells upper-case from lower-case folding: it sorts after Z but before a, so
    // folding to lower case would put _x ahead of the letters.
    EXPECT_EQ(Subkeys(key_.get()), (std::vector<std::string>{"0", "A", "a1", "b", "B2", "c", "Zz", "_x"}));
}

TEST_F(SubkeyEnumeration, PastTheEndIsNoMoreItems) {
    char name[64];
    uint32_t length = sizeof name;
    EXPECT_EQ(host().RegEnumKeyEx(key_.get(), 0, name, &length, nullptr), kErrorNoMoreItems);
    Add("only");
    // length is the buffer size on the way in and the name's length on the way out, so it is set
    // again before every call.
    length = sizeof name;
    EXPECT_EQ(host().RegEnumKeyEx(key_.get(), 1, name, &length, nullptr), kErrorNoMoreItems);
    length = sizeof name;
    EXPECT_EQ(host().RegEnumKeyEx(key_.get(), 1000000, name, &length, nullptr), kErrorNoMoreItems);
    length = sizeof name;
    EXPECT_EQ(host().RegEnumKeyEx(key_.get(), 0, name, &length, nullptr), 0);
    EXPECT_EQ(std::string(name), "only");
    // The length returned leaves out the terminator, while the size passed in counts it.
    EXPECT_EQ(length, 4u);
}

TEST_F(SubkeyEnumeration, DeletingTheEntryAtAnIndexMovesTheNextOneThere) {
    for (int i = 0; i < 50; ++i) Add("k" + std::to_string(1000 + i));
    // The walk of the catalogue maintenance: delete some, keep the index.
    std::vector<std::string> kept;
    uint32_t index = 0;
    int visited = 0;
    while (true) {
        char name[64];
        uint32_t length = sizeof name;
        int32_t rc = host().RegEnumKeyEx(key_.get(), index, name, &length, nullptr);
        if (rc == kErrorNoMoreItems) break;
        ASSERT_EQ(rc, 0);
        ++visited;
        // After k1002 is deleted at index 2, k1003 is found at index 2; raising the index there
        // would skip it. Only a kept entry moves the index on.
        if (std::stoi(std::string(name).substr(1)) % 3 == 0) {
            ASSERT_EQ(host().RegDeleteKey(key_.get(), name), 0);
        } else {
            kept.emplace_back(name);
            ++index;
        }
    }
    // Fewer visits would mean an entry was skipped, more that one was seen twice.
    EXPECT_EQ(visited, 50);
    EXPECT_EQ(Subkeys(key_.get()), kept);
    // From 1002 to 1047 in steps of 3 is 16 names, and 50 less 16 leaves 34.
    EXPECT_EQ(kept.size(), 34u);  // 1002, 1005, ... 1047 went
}

TEST_F(SubkeyEnumeration, EmptyingAKeyAtIndexZero) {
    for (int i = 0; i < 20; ++i) Add("child" + std::to_string(i));
    int deleted = 0;
    char name[260];
    // Any error ends this loop, not just no more items, so the count after it shows that the walk
    // reached the end.
    while (host().RegEnumKey(key_.get(), 0, name, sizeof name) == 0) {
        ASSERT_EQ(host().RegDeleteKey(key_.get(), name), 0);
        // Stops the test if a deleted entry keeps coming back at index 0, which would otherwise
        // loop for ever.
        ASSERT_LE(++deleted, 20);
    }
    EXPECT_EQ(deleted, 20);
    // In the Windows API RegDeleteKey refuses a key that still has subkeys, so success also
    // confirms that the key is empty. key_ is still open on it.
    EXPECT_EQ(host().RegDeleteKey(RootCurrentUser(), "Software\\Zuro\\Enum"), 0);
}

TEST_F(SubkeyEnumeration, NameThatDoesNotFitIsMoreDataAndTheWalkGoesOn) {
    std::string long_name(70, 'L');
    Add("A");
    Add(long_name);
    Add("Z");
    char name[64];
    uint32_t length = 64;
    ASSERT_EQ(host().RegEnumKeyEx(key_.get(), 0, name, &length, nullptr), 0);
    length = 64;
    EXPECT_EQ(host().RegEnumKeyEx(key_.get(), 1, name, &length, nullptr), kErrorMoreData);
    // The bound accepts the needed length with or without the terminator.
    EXPECT_GE(length, 70u);
    length = 64;
    // The name that did not fit still occupies index 1, so the caller gets past it by raising the
    // index.
    ASSERT_EQ(host().RegEnumKeyEx(key_.get(), 2, name, &length, nullptr), 0);
    EXPECT_EQ(std::string(name), "Z");

    // Exactly as long as the buffer with its terminator fits; one more does not.
    Add(std::string(63, 'M'));
    // With the terminator, 63 characters take 64 bytes and 64 take 65.
    Add(std::string(64, 'N'));
    std::vector<int32_t> results;
    for (uint32_t i = 0; i < 5; ++i) {
        length = 64;
        results.push_back(host().RegEnumKeyEx(key_.get(), i, name, &length, nullptr));
    }
    EXPECT_EQ(results, (std::vector<int32_t>{0, kErrorMoreData, 0, kErrorMoreData, 0}));  // A L.. M.. N.. Z
    EXPECT_EQ(host().RegEnumKey(key_.get(), 3, name, 64), kErrorMoreData);
}

TEST_F(SubkeyEnumeration, LastWriteTimeIsAFileTimeOfNow) {
    Add("child");
    char name[64];
    uint32_t length = sizeof name;
    uint64_t last_write = 0;
    ASSERT_EQ(host().RegEnumKeyEx(key_.get(), 0, name, &length, &last_write), 0);
    // 100 ns units since 1601: 2020-01-01 is 132223104000000000.
    EXPECT_GT(last_write, 132223104000000000ull);
    // A hundred years of 365 days above the lower bound. Together the two catch a wrong epoch or
    // unit: a Unix time, even in microseconds, is far too small.
    EXPECT_LT(last_write, 132223104000000000ull + 100ull * 365 * 24 * 3600 * 10000000ull);
}

TEST_F(SubkeyEnumeration, WalkOfManyKeysSeesEachOnce) {
    std::vector<std::string> expected;
    for (int i = 0; i < 2000; ++i) {
        // 7919 and 2000 share no factor, so the 2000 names are all different and are created out
        // of order: 0, 1919, 1838 and so on.
        std::string name = "{" + std::to_string(i * 7919 % 2000) + "}";
        Add(name);
        expected.push_back(name);
    }
    // Names differ in width and the closing brace sorts after the digits, so {10} comes before
    // {1}; numeric order would be wrong here.
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return Upper(a) < Upper(b);
    });
    EXPECT_EQ(Subkeys(key_.get()), expected);
}

// Random creation, deletion and enumeration at random and next indices,
// through this handle and through others, against a model: the entry at
// index i is always the i-th of the sorted names of the moment.
TEST_F(SubkeyEnumeration, IndexStaysExactWhileKeysComeAndGo) {
    std::mt19937 random(20240601);
    std::vector<std::string> model;  // sorted by Upper
    // Gives the entry equal to name without regard to case or, if there is none, the place where
    // inserting it keeps the model sorted.
    auto position = [&](const std::string& name) {
        return std::lower_bound(model.begin(), model.end(), name,
                                [](const std::string& a, const std::string& b) { return Upper(a) < Upper(b); });
    };
    RegKey other;  // a second handle on the same key
    ASSERT_EQ(Open(RootCurrentUser(), "Software\\Zuro\\Enum", &other, kKeyAllAccess), 0);
    uint32_t next = 0;
    for (int step = 0; step < 3000; ++step) {
        int action = static_cast<int>(random() % 10);
        // Changes go through either handle but enumeration always uses key_, so it must also
        // notice changes made through the other one.
        HKey through = random() % 2 ? key_.get() : other.get();
        if (action < 3) {
            std::string name = "n" + std::to_string(random() % 400);
            if (random() % 2) name = Upper(name);
            RegKey child;
            ASSERT_EQ(Create(through, name, &child), 0);
            auto at = position(name);
            // Creating a name that exists succeeds and keeps the first spelling: n12 followed by
            // N12 leaves n12, and the comparison of names below is exact.
            if (at == model.end() || Upper(*at) != Upper(name)) model.insert(at, name);
        } else if (action < 5 && !model.empty()) {
            size_t victim = random() % model.size();
            ASSERT_EQ(host().RegDeleteKey(through, model[victim].c_str()), 0);
            model.erase(model.begin() + static_cast<ptrdiff_t>(victim));
        } else {
            // Actions 5 to 7 continue the walk and 8 and 9 jump, up to one index beyond the first
            // one past the end. An empty model sends 3 and 4 here too.
            uint32_t index = action < 8 ? next : static_cast<uint32_t>(random() % (model.size() + 2));
            char name[64];
            uint32_t length = sizeof name;
            int32_t rc = host().RegEnumKeyEx(key_.get(), index, name, &length, nullptr);
            if (index < model.size()) {
                ASSERT_EQ(rc, 0) << "step " << step << " index " << index;
                ASSERT_EQ(std::string(name, length), model[index]) << "step " << step << " index " << index;
            } else {
                ASSERT_EQ(rc, kErrorNoMoreItems) << "step " << step << " index " << index;
            }
            // The walk asks for the index just past the end once, then returns to 0.
            next = index + 1 > model.size() ? 0 : index + 1;
        }
    }
}

}  // namespace
}  // namespace zc::test
