// SPDX-License-Identifier: MIT
// Installing and removing packages' filters; the start-up scan and audit.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace zc {

// The internal forms of InstallFilters, UninstallFilters and
// UninstallFiltersByClass; they run while the caller holds the registry mutex.
int32_t InstallPackageFile(const char* package_path, const char* source_directory, int32_t overwrite);
int32_t RemoveAllEntries();
int32_t RemoveEntriesOfClass(int32_t filter_class);

// Start-up steps run by ZCInitialise once the library is started. Each takes
// the registry mutex itself: the scan for each package it installs, the
// audit for its whole run.
void ScanForPackages();
int32_t AuditCatalogue();

}  // namespace zc
