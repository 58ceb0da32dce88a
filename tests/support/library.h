// SPDX-License-Identifier: MIT
// Fixture for tests of the started library: a fresh store, an empty
// private working directory (a start scans the current directory), and the
// library started for the test and stopped after it.
#pragma once

#include <string>

#include "support/registry_util.h"
#include "support/store.h"
#include "zurocontrol.h"

namespace zc::test {

class StoppedLibraryTest : public StoreTest {
protected:
    StoppedLibraryTest() : work_(MakeDirectory(store_.dir() + "/work")), cwd_(work_) {}
    ~StoppedLibraryTest() override { ZCUninitialise(); }

    const std::string& work() const { return work_; }

    std::optional<RawValue> Selection(const std::string& name) {
        return GetValue(RootCurrentUser(), kSelectionPath, name);
    }
    void PutSelection(const std::string& name, const RawValue& value) {
        PutValue(RootCurrentUser(), kSelectionPath, name, value);
    }

private:
    std::string work_;
    ScopedCurrentDirectory cwd_;
};

class LibraryTest : public StoppedLibraryTest {
protected:
    void SetUp() override { ASSERT_EQ(ZCInitialise(), StatusOk); }
};

}  // namespace zc::test
