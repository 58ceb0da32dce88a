// SPDX-License-Identifier: MIT
// zcctl install, uninstall, list: the catalogue exports, and the catalogue
// read back from the store for what the exports do not tell.
#include <iostream>

#include "causes.h"
#include "commands.h"
#include "errors.h"
#include "output.h"
#include "package_check.h"
#include "session.h"
#include "store.h"
#include "zurocontrol.h"

namespace zcctl {

namespace {

// Installs packages into the machine's catalogue, removes entries from it and lists it. Each
// command opens a LibrarySession, does its work and reads the catalogue while the library runs,
// and stops it before giving its final result. The library calls return only a status, so what
// they changed is found by reading the store: install looks for entries whose ZCFPath equals the
// package's path, uninstall compares the number of entries before and after. The path is compared
// as exact text, which is why install works with absolute paths throughout.
std::vector<std::string> EntriesFrom(const Catalogue& catalogue, const std::string& package) {
    std::vector<std::string> keys;
    for (const CatalogueEntry& e : catalogue.entries) {
        std::optional<RegValue> path = FindValue(e.values, "ZCFPath");
        if (path && path->type == zc::kRegSz && TextOf(path->data) == package) keys.push_back(e.key);
    }
    return keys;
}

// Zero takes the plural: 0 gives "0 entries", 1 gives "1 entry".
std::string Count(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// A package that fails does not stop the loop: the rest are still tried, and the exit status is a
// failure if at least one went wrong.
int RunInstall(const Options& opts) {
    std::vector<std::string> packages;
    // Done before the session begins, because the library is started from another directory, where
    // a relative path would no longer name the same file.
    for (const std::string& p : opts.packages) packages.push_back(AbsolutePath(p));

    LibrarySession library(opts.scan);
    Json results = Json::array();
    int exit_code = kExitOk;
    for (const std::string& package : packages) {
        // What check calls an error is not installed unless forced: the
        // library itself does not look into data members, and installs the
        // entries before a bad description. A package it refuses whole, before
        // installing anything, it answers for itself.
        if (!opts.force) {
            PackageCheck check = CheckPackage(package);
            // With one of these statuses the package still goes to InstallFilters, so that the
            // result carries the library's own status and not the null of a refusal by zcctl.
            const bool refused_whole = check.status == StatusPackageOpenFailed ||
                                       check.status == StatusPackageVersionMismatch ||
                                       check.status == StatusPackageReadError;
            if (!check.ok() && !refused_whole) {
                exit_code = kExitFailure;
                // status is null because InstallFilters was not called for this package.
                results.push_back(Json{{"package", package},
                                       {"status", nullptr},
                                       {"status_name", nullptr},
                                       {"entries", Json::array()},
                                       {"refused", "zcctl check finds errors in it"}});
                PrintCheck(check, std::cerr);
                std::cerr << "zcctl: install " << package
                          << ": not installed: zcctl check finds errors in it (--force installs it anyway)\n";
                continue;
            }
        }
        // The last argument is 1 to replace entries that already exist and 0, from --keep, to
        // leave them.
        const int32_t status = InstallFilters(package.c_str(), nullptr, opts.keep ? 0 : 1);
        // Read even after a failure: entries made before a bad description stay, so the list can
        // be non-empty beside an error status.
        const std::vector<std::string> keys = EntriesFrom(ReadCatalogue(), package);
        results.push_back(Json{{"package", package},
                               {"status", status},
                               {"status_name", StatusName(status)},
                               {"entries", keys}});
        if (status != StatusOk) {
            exit_code = kExitFailure;
            std::cerr << "zcctl: install " << package << ": " << DescribeStatus(status);
            // A store this user cannot write fails the install before the
            // package is opened, so a missing file is looked for then too.
            std::string cause;
            if (status == StatusRegistryError) cause = MachineCatalogueCause();
            if (status == StatusPackageOpenFailed || status == StatusRegistryError) cause += PackageFileCause(package);
            if (!cause.empty())
                std::cerr << cause;
            else if (status == StatusDescriptionError || status == StatusRegistryError)
                std::cerr << "; zcctl check " << package << " shows the line";
            std::cerr << "\n";
        }
        if (!opts.json && status == StatusOk)
            std::cout << "installed " << package << ": " << Count(keys.size(), "entry", "entries") << " from it in the catalogue\n";
    }
    library.Stop();
    if (opts.json) PrintJson(Json{{"packages", results}});
    return exit_code;
}

int RunUninstall(const Options& opts) {
    LibrarySession library(opts.scan);
    // Counted after the session has started, because the start itself may add entries (--scan) or
    // remove those whose package is gone, and these must not count as removed by this command.
    const size_t before = ReadCatalogue().entries.size();
    const int32_t status = opts.all ? UninstallFilters() : UninstallFiltersByClass(opts.filter_class);
    const size_t after = ReadCatalogue().entries.size();
    library.Stop();
    // The counts are unsigned, and another process may add entries between the two reads. With 3
    // before and 4 after, the subtraction would wrap to a huge number; this gives 0.
    const std::string removed = Count(before >= after ? before - after : 0, "entry", "entries");
    if (status != StatusOk)
        throw Failure("uninstall: " + DescribeStatus(status) + " (" + removed + " removed, " +
                      Count(after, "entry", "entries") + " left)" +
                      (status == StatusRegistryError ? MachineCatalogueCause() : ""));
    std::cout << "removed " << removed << "; " << Count(after, "entry", "entries") << " left in the catalogue\n";
    return kExitOk;
}

int RunList(const Options& opts) {
    LibrarySession library(opts.scan);
    const Catalogue catalogue = ReadCatalogue();
    // The catalogue is already held in a local object, so printing does not need the library.
    library.Stop();

    // Tested before the empty case, so that an empty catalogue still yields a JSON document with
    // an empty entries array.
    if (opts.json) {
        Json entries = Json::array();
        for (const CatalogueEntry& e : catalogue.entries) {
            Json values = Json::object();
            for (const RegValue& v : e.values) values[v.name] = JsonValue(v);
            entries.push_back(Json{{"key", e.key}, {"values", values}});
        }
        PrintJson(Json{{"entries", entries}});
        return kExitOk;
    }
    if (catalogue.entries.empty()) {
        std::cout << "the catalogue is empty\n";
        return kExitOk;
    }
    if (opts.long_format) {
        for (const CatalogueEntry& e : catalogue.entries) {
            std::cout << e.key << "\n";
            Table table;
            for (const RegValue& v : e.values) table.Add({"  ", v.name, ShowValue(v)});
            table.Print(std::cout);
        }
        return kExitOk;
    }
    Table table({"KEY", "CLASS", "RATE", "SPEAKER", "EFFECT", "ROOM", "DATA", "PACKAGE"});
    for (const CatalogueEntry& e : catalogue.entries) {
        std::vector<std::string> row{e.key};
        // The order must match the headings after KEY: FilePath fills DATA and ZCFPath fills
        // PACKAGE. A value the entry lacks shows as "-", which keeps the columns aligned.
        for (const char* name : {"FilterClass", "SampleRate", "SpeakerModel", "EffectID", "RoomID", "FilePath", "ZCFPath"}) {
            std::optional<RegValue> v = FindValue(e.values, name);
            row.push_back(v ? ShowCell(*v) : "-");
        }
        table.Add(std::move(row));
    }
    table.Print(std::cout);
    return kExitOk;
}

}  // namespace zcctl
