// SPDX-License-Identifier: MIT
// The machine-wide catalogue key and its entries.
#pragma once

#include <cstdint>

#include "core/names.h"
#include "core/registry.h"

namespace zc {

// create nonzero: KEY_ALL_ACCESS, created when absent (0 or 101).
// create zero: KEY_READ, must exist (0 or 102).
int32_t OpenCatalogueKey(RegKey& out, int32_t create);
// "Software\...\Filters\" + filter_key; false when it does not fit
// kMaxPath bytes (a key of more than 221 characters).
bool CatalogueEntryPath(const char* filter_key, char path[kMaxPath]);
// Opens the entry read-only by its full path from the root: 0 or 102.
int32_t OpenCatalogueEntry(const char* filter_key, RegKey& out);
// Closes the slot if it holds a key; empties name when given.
void CloseCatalogueEntry(RegKey& slot, char* name);
// Closes the slot and deletes the entry with everything below it; empties
// name. Does nothing for an empty slot. True when the entry was deleted.
bool RemoveCatalogueEntry(RegKey& slot, char* name, HKey catalogue);
// Deletes parent\name and its subkeys. True when parent\name was deleted.
bool DeleteKeyTree(HKey parent, const char* name);

}  // namespace zc
