// SPDX-License-Identifier: MIT
// The selection as zcctl shows it: the attributes and the filter recorded
// for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "output.h"
#include "store.h"

namespace zcctl {

// What the record FilterHandle/FilterKey designates, read as the library's
// validity check reads it: a handle other than -1 beside an empty key is a
// built-in filter, -1 beside a key an installed one, anything else nothing.
struct DesignatedFilter {
    enum Kind { None, BuiltIn, Installed, Unreadable } kind = None;
    int32_t handle = -1;
    std::string key;
    std::optional<EntryFiles> files;  // Installed: what its catalogue entry names
    bool inconsistent = false;        // a handle and a key at once
};

DesignatedFilter ReadDesignatedFilter();
std::string ShowFilter(const DesignatedFilter& filter);
Json JsonFilter(const DesignatedFilter& filter);

// The five attributes as stored, read directly and without writing
// (absent values stay absent); used from the watcher thread.
struct StoredSelection {
    std::optional<RegValue> filter_class, rate, speaker, room, effect;
};
StoredSelection ReadStoredSelection();
std::string ShowStoredSelection(const StoredSelection& s);
Json JsonStoredSelection(const StoredSelection& s);

}  // namespace zcctl
