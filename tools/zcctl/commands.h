// SPDX-License-Identifier: MIT
// One function per command; each returns the process's exit code or throws
// Failure.
#pragma once

#include <CLI/CLI.hpp>

#include "cli.h"

#include <iosfwd>

namespace zcctl {

struct PackageCheck;
// The text report of zcctl check, also shown by pack when it refuses.
void PrintCheck(const PackageCheck& check, std::ostream& out);

int RunStatus(const Options& opts);
int RunGet(const Options& opts);
int RunSet(const Options& opts);
int RunInstall(const Options& opts);
int RunUninstall(const Options& opts);
int RunList(const Options& opts);
int RunCheck(const Options& opts);
int RunPack(const Options& opts);
int RunImport(const Options& opts);
int RunPlot(const Options& opts);
int RunWatch(const Options& opts);
int RunRequest(const Options& opts);
int RunDeviceList(const Options& opts);
int RunDeviceSet(const Options& opts);
int RunDeviceForget(const Options& opts);
int RunDeviceApply(const Options& opts);
int RunSinkOn(const Options& opts);
int RunSinkOff(const Options& opts);
int RunSinkStatus(const Options& opts);
int RunEngines(const Options& opts);
int RunRegQuery(const Options& opts);
int RunRegSet(const Options& opts);
int RunRegDelete(const Options& opts);

// deb and sync, whose options are their own (cmd_deb.cpp).
void AddDebCommands(CLI::App& app, Options& opts);
int RunHelp(const CLI::App& root, const Options& opts);
int RunGenerateDocs(const CLI::App& root, const Options& opts);

}  // namespace zcctl
