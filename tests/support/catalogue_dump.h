// SPDX-License-Identifier: MIT
// The catalogue read back as one comparable text: from the store, or from
// any other tree of keys in the same form (zcctl check's model).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/registry_util.h"

namespace zc::test {

// A DWORD as its unsigned number, a REG_SZ as its text in quotes when it
// ends with its only zero byte, anything else as type and hex bytes.
std::string ShowValue(const RawValue& value);

// One key below the catalogue: its path from there, its values in
// enumeration (creation) order.
struct DumpedKey {
    std::string path;
    std::vector<std::pair<std::string, RawValue>> values;
};

// One line per key, `{a} Number=12 Text="abc"`, in the order given.
std::string FormatKeys(const std::vector<DumpedKey>& keys);
// Sorts keys into the registry's enumeration order: depth first, siblings
// compared without regard to ASCII case.
void SortAsEnumerated(std::vector<DumpedKey>* keys);

// The store below the catalogue key, in enumeration order, nested keys by
// their path. "<no catalogue>" when the catalogue key does not exist.
std::string DumpCatalogue();

}  // namespace zc::test
