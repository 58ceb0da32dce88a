// SPDX-License-Identifier: MIT
// zcctl check: what installing a package would do, without installing it.
//
// The check runs the install's own package walk and description installer
// (catalogue/package_walk.h) into a model of the catalogue instead of the
// registry, so its status is the one InstallFilters would return; data
// members are read as the delivery reads them (package/package_reader.h) and,
// when zcctl is built with the engine, judged by the engine's own reading of
// a delivery: one it would refuse is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text.h"

namespace zcctl {

struct ModelValue {
    std::string name;
    uint32_t type = 0;  // REG_SZ or REG_DWORD
    Bytes data;
};

// A key the description would create below the catalogue key. Section
// names holding a backslash create the keys above them as well.
struct ModelKey {
    std::string name;          // relative to the catalogue key
    uint32_t line = 0;         // section header line; 0 for a key made only as a parent
    std::string member;        // description member that declared it
    std::vector<ModelValue> values;
};

// The catalogue as a description leaves it, names compared without regard
// to ASCII case as the registry does.
class CatalogueModel {
public:
    bool Exists(const std::string& name) const;
    // Creates name and every missing key above it.
    ModelKey& Create(const std::string& name, uint32_t line, const std::string& member);
    // Removes name and everything below it.
    void Remove(const std::string& name);
    ModelKey* Find(const std::string& name);
    void SetValue(const std::string& key, const std::string& name, uint32_t type, Bytes data);

    // In creation order.
    const std::vector<ModelKey>& keys() const { return keys_; }

private:
    std::vector<ModelKey> keys_;
};

struct DescriptionCheck {
    std::string member;
    int32_t status = 0;       // what InstallDescription would return: 0, 31 or 20
    uint32_t error_line = 0;  // with a status other than 0
    std::string error;        // what is wrong on that line
};

// Runs one description into the model with the installer itself, with the
// given package path and overwrite flag.
DescriptionCheck CheckDescription(CatalogueModel& model, std::string text, const std::string& package_path,
                                  int32_t overwrite, const std::string& member);

// Why the registry store would refuse this key name below the catalogue
// key; empty when it takes it.
std::string KeyNameRefusal(const std::string& name);

struct Problem {
    bool error = true;   // false: a warning
    std::string member;  // description or data member concerned, if any
    uint32_t line = 0;
    std::string entry;   // filter key concerned, if any
    std::string message;
};

// What the engine would do with a data member, when zcctl is built with it.
struct PlayCheck {
    bool ok = false;
    std::string reason;  // why it will not play
    int channels = 0;
    size_t frames = 0;
    uint32_t rate = 0;
};

struct DataCheck {
    std::string member;
    int32_t status = 0;  // ExtractPackageMember's
    uint32_t size = 0;
    std::optional<PlayCheck> play;  // read, and zcctl built with the engine
};

struct EntryCheck {
    size_t key = 0;  // index into catalogue.keys()
    bool has_data = false;
    DataCheck data;
};

struct PackageCheck {
    std::string path;          // absolute, as install records it
    int32_t status = 0;        // what InstallFilters would return
    bool version_found = false;
    Bytes version;             // the version member's bytes, when read
    std::vector<std::string> members;  // every member name, in archive order
    std::vector<DescriptionCheck> descriptions;
    CatalogueModel catalogue;
    std::vector<EntryCheck> entries;  // the declared keys that remain, in order
    std::vector<Problem> problems;

    bool ok() const;
};

PackageCheck CheckPackage(const std::string& path);

}  // namespace zcctl
