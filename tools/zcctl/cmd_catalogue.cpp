// SPDX-License-Identifier: MIT
// zcctl install, uninstall, list: the catalogue exports, and the catalogue
// read back from the store for what the exports do not tell.
#include <iostream>

#include "catalogue/catalogue_store.h"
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

std::vector<std::string> EntriesFrom(const Catalogue& catalogue, const std::string& package) {
    std::vector<std::string> keys;
    for (const CatalogueEntry& e : catalogue.entries) {
        std::optional<RegValue> path = FindValue(e.values, "ZCFPath");
        if (path && path->type == zc::kRegSz && TextOf(path->data) == package) keys.push_back(e.key);
    }
    return keys;
}

// The entries whose ZCFPath is package, removed as the library's own
// uninstall walk removes entries: under the registry mutex, in one write
// group. The selection is left to the caller.
int32_t RemoveEntriesOfPackage(const std::string& package) {
    RegistryMutex lock;
    zc::WriteGroup group(zc::RootLocalMachine());
    zc::RegKey catalogue;
    if (zc::OpenCatalogueKey(catalogue, 1) != StatusOk) return StatusRegistryError;
    int32_t status = StatusOk;
    for (uint32_t index = 0;;) {
        char name[zc::kEntryNameSize];
        uint32_t length = sizeof(name);
        const int32_t enumerated = zc::host().RegEnumKeyEx(catalogue.get(), index, name, &length, nullptr);
        // A name too long for an entry: no package installed it.
        if (enumerated == zc::kErrorMoreData) {
            ++index;
            continue;
        }
        if (enumerated != zc::kErrorSuccess) break;
        zc::RegKey entry;
        if (zc::OpenCatalogueEntry(name, entry) != StatusOk) {
            status = StatusKeyOpenFailed;
            ++index;
            continue;
        }
        char path[zc::kMaxPath];
        if (zc::ReadTerminatedString(entry.get(), zc::kPackagePathValue, path, sizeof(path)) && package == path) {
            // A deleted entry's successor moves into its place.
            if (!zc::RemoveCatalogueEntry(entry, name, catalogue.get())) {
                status = StatusRegistryError;
                ++index;
            }
        } else {
            zc::CloseCatalogueEntry(entry, nullptr);
            ++index;
        }
    }
    catalogue.Close();
    if (group.End() != zc::kErrorSuccess) return StatusRegistryError;
    return status;
}

// As the uninstall exports do afterwards: a selection that no longer
// designates a usable filter is resolved again (a setter of the stored class
// resolves it, and writes nothing when the outcome is the same).
int32_t ReResolveIfInvalid() {
    int32_t valid = 0;
    int32_t status = FilterIsValid(&valid);
    if (status != StatusOk || valid) return status;
    int32_t filter_class = 0;
    status = FilterGetClass(&filter_class);
    // A class the setter refuses designates nothing to begin with.
    if (status != StatusOk || (filter_class != ZC_FILTER_CLASS_BUILTIN && filter_class != ZC_FILTER_CLASS_INSTALLED))
        return status;
    status = FilterSetClass(filter_class);
    return status == StatusNoMatchingFilter || status == StatusSelectionUnchanged ? StatusOk : status;
}

std::string Count(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int RunInstall(const Options& opts) {
    std::vector<std::string> packages;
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
            const bool refused_whole = check.status == StatusPackageOpenFailed ||
                                       check.status == StatusPackageVersionMismatch ||
                                       check.status == StatusPackageReadError;
            if (!check.ok() && !refused_whole) {
                exit_code = kExitFailure;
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
        const int32_t status = InstallFilters(package.c_str(), nullptr, opts.keep ? 0 : 1);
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
    const std::string package = opts.package.empty() ? "" : AbsolutePath(opts.package);
    LibrarySession library(opts.scan);
    const Catalogue catalogue = ReadCatalogue();
    const size_t before = catalogue.entries.size();
    const size_t of_package = package.empty() ? 0 : EntriesFrom(catalogue, package).size();
    int32_t status;
    if (!package.empty()) {
        status = of_package ? RemoveEntriesOfPackage(package) : StatusOk;
        if (status == StatusOk && of_package) status = ReResolveIfInvalid();
    } else {
        status = opts.all ? UninstallFilters() : UninstallFiltersByClass(opts.filter_class);
    }
    const size_t after = ReadCatalogue().entries.size();
    library.Stop();
    const size_t gone = before >= after ? before - after : 0;
    const std::string removed = Count(gone, "entry", "entries");
    if (status != StatusOk)
        throw Failure("uninstall: " + DescribeStatus(status) + " (" + removed + " removed, " +
                      Count(after, "entry", "entries") + " left)" +
                      (status == StatusRegistryError ? MachineCatalogueCause() : ""));
    if (!package.empty() && !of_package)
        throw Failure("uninstall: no catalogue entry was installed from " + package + " (zcctl list shows each "
                      "entry's package)");
    if (opts.json) {
        PrintJson(Json{{"removed", gone}, {"left", after}});
        return kExitOk;
    }
    std::cout << "removed " << removed << "; " << Count(after, "entry", "entries") << " left in the catalogue\n";
    return kExitOk;
}

int RunList(const Options& opts) {
    LibrarySession library(opts.scan);
    const Catalogue catalogue = ReadCatalogue();
    library.Stop();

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
