// SPDX-License-Identifier: MIT
// Installing and removing packages' filters; the start-up scan and audit.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace zc {

int32_t InstallFilters(const char* package_path, const char* source_directory, int32_t overwrite);
int32_t UninstallFilters();
int32_t UninstallFiltersByClass(int32_t filter_class);

// Runs while the caller holds the registry mutex.
int32_t InstallPackage(const char* full_path, HKey catalogue, int32_t overwrite);

// Start-up steps run by ZCInitialise.
void ScanForPackages();
int32_t AuditCatalogue();

}  // namespace zc
