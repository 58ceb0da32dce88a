// SPDX-License-Identifier: MIT
#include "package_check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <tuple>

#include <unzip.h>

#include "catalogue/description.h"
#include "errors.h"
#include "package/package_reader.h"
#include "zurocontrol.h"

namespace zcctl {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerName(const std::string& name) {
    std::string out = name;
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

bool SameName(const std::string& a, const std::string& b) { return LowerName(a) == LowerName(b); }

constexpr uint32_t kMaxPathBytes = 260;  // with the terminator
constexpr size_t kUsableKeyLength = 63;
// Limits of the registry, which the store keeps as well.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxKeyDepth = 512;
constexpr size_t kMaxValueNameLength = 16383;

// The registry's own order of names: folded to upper case.
std::string UpperName(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

// ---- Catalogue model -------------------------------------------------------

bool CatalogueModel::Exists(const std::string& name) const {
    return std::any_of(keys_.begin(), keys_.end(), [&](const ModelKey& k) { return SameName(k.name, name); });
}

ModelKey* CatalogueModel::Find(const std::string& name) {
    for (ModelKey& k : keys_)
        if (SameName(k.name, name)) return &k;
    return nullptr;
}

ModelKey& CatalogueModel::Create(const std::string& name, uint32_t line, const std::string& member) {
    for (size_t cut = name.find('\\'); cut != std::string::npos; cut = name.find('\\', cut + 1)) {
        std::string parent = name.substr(0, cut);
        if (!Exists(parent)) keys_.push_back(ModelKey{parent, 0, member, {}});
    }
    if (ModelKey* existing = Find(name)) {
        // An existing key opens as it is (a parent made earlier, say).
        if (existing->line == 0) {
            existing->line = line;
            existing->member = member;
        }
        return *existing;
    }
    keys_.push_back(ModelKey{name, line, member, {}});
    return keys_.back();
}

void CatalogueModel::Remove(const std::string& name) {
    const std::string lower = LowerName(name);
    std::erase_if(keys_, [&](const ModelKey& k) {
        const std::string other = LowerName(k.name);
        return other == lower || other.rfind(lower + "\\", 0) == 0;
    });
}

void CatalogueModel::SetValue(const std::string& key, const std::string& name, uint32_t type, Bytes data) {
    ModelKey* k = Find(key);
    if (!k) return;
    for (ModelValue& v : k->values) {
        if (SameName(v.name, name)) {
            v.type = type;
            v.data = std::move(data);
            return;
        }
    }
    k->values.push_back(ModelValue{name, type, std::move(data)});
}

std::string KeyNameRefusal(const std::string& name) {
    // Components are separated by backslashes; the store refuses empty ones,
    // ones over 255 characters, and paths more than 512 keys deep (the
    // catalogue key itself is 5 deep).
    size_t start = 0, depth = 5;
    for (;;) {
        size_t end = name.find('\\', start);
        size_t length = (end == std::string::npos ? name.size() : end) - start;
        if (length == 0)
            return "the registry store refuses the key name " + Quoted(name) + ": a path component is empty";
        if (length > kMaxKeyNameLength)
            return "the registry store refuses the key name: a path component has " + std::to_string(length) +
                   " characters, more than 255";
        if (++depth > kMaxKeyDepth) return "the registry store refuses the key name: more than 512 keys deep";
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

// ---- One description ---------------------------------------------------------

DescriptionCheck CheckDescription(CatalogueModel& model, std::string text, const std::string& package_path,
                                  int32_t overwrite, const std::string& member) {
    DescriptionCheck check;
    check.member = member;
    auto fail = [&](int32_t status, uint32_t line, std::string what) {
        check.status = status;
        check.error_line = line;
        check.error = std::move(what);
    };

    std::string current;  // the entry being filled; empty when none
    text.push_back('\0');
    zc::DescriptionReader reader(text.data());
    zc::DescriptionLine line;
    while (reader.Next(&line)) {
        if (line.kind == zc::LineKind::Ignored) continue;
        if (line.kind == zc::LineKind::Headless) {
            fail(StatusDescriptionError, line.number, zc::LineErrorText(line.error));
            if (!current.empty()) model.Remove(current);
            return check;
        }
        if (line.kind == zc::LineKind::Section) {
            current.clear();  // the entry before is complete
            if (line.error != zc::LineError::None) {
                fail(StatusDescriptionError, line.number, zc::LineErrorText(line.error));
                return check;
            }
            const std::string name = line.name;
            if (model.Exists(name)) {
                if (!overwrite) return check;
                model.Remove(name);
            }
            if (std::string refusal = KeyNameRefusal(name); !refusal.empty()) {
                fail(StatusRegistryError, line.number, refusal);
                return check;
            }
            model.Create(name, line.number, member);
            current = name;
            continue;
        }
        // A value line.
        if (current.empty()) {
            fail(StatusDescriptionError, line.number, "value line before the first section header");
            return check;
        }
        if (line.error != zc::LineError::None) {
            fail(StatusDescriptionError, line.number, zc::LineErrorText(line.error));
            model.Remove(current);
            return check;
        }
        const std::string name = line.name;
        if (name.size() > kMaxValueNameLength) {
            fail(StatusDescriptionError, line.number,
                 "the registry refuses value names of more than 16383 characters (this one has " +
                     std::to_string(name.size()) + ")");
            model.Remove(current);
            return check;
        }
        if (name == "FilePath")
            model.SetValue(current, "ZCFPath", zc::kRegSz, Bytes(package_path.c_str(), package_path.c_str() + package_path.size() + 1));
        if (line.quoted) {
            const char* value = line.value;
            model.SetValue(current, name, zc::kRegSz, Bytes(value, value + std::strlen(value) + 1));
            continue;
        }
        uint32_t number = 0;
        if (!zc::ParseNumber(line.value, &number)) {
            std::string why = "unquoted value " + Quoted(line.value) + " is not a number";
            // The rule refuses only texts that read as 0 without being "0".
            const char* digits = line.value + std::strspn(line.value, " \t\v\f");
            if (*digits == '+' || *digits == '-') ++digits;
            if (*digits >= '0' && *digits <= '9')
                why += " (it reads as 0, numbers being taken modulo 2^32, and 0 must be written exactly \"0\": "
                       "no sign, no leading zero, no blank after it)";
            else
                why += " (write decimal digits, or text in double quotes)";
            fail(StatusDescriptionError, line.number, why);
            model.Remove(current);
            return check;
        }
        model.SetValue(current, name, zc::kRegDword,
                       Bytes{static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                             static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)});
    }
    return check;
}

// ---- The package -------------------------------------------------------------

bool PackageCheck::ok() const {
    return status == StatusOk &&
           std::none_of(descriptions.begin(), descriptions.end(), [](const DescriptionCheck& d) { return d.status; }) &&
           std::none_of(problems.begin(), problems.end(), [](const Problem& p) { return p.error; });
}

namespace {

bool IsDescriptionMember(const std::string& name) {
    return name.find(".zuf") != std::string::npos || name.find(".ZUF") != std::string::npos;
}

// The version member's bytes, located as the reader locates it.
bool ReadVersionBytes(unzFile archive, Bytes* out) {
    if (unzLocateFile(archive, zc::kVersionMember, 2) != UNZ_OK) return false;
    unz_file_info info{};
    if (unzGetCurrentFileInfo(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
    if (unzOpenCurrentFile(archive) != UNZ_OK) return false;
    out->assign(std::min<uLong>(info.uncompressed_size, 4096), 0);
    int got = unzReadCurrentFile(archive, out->data(), static_cast<unsigned>(out->size()));
    unzCloseCurrentFile(archive);
    out->resize(got > 0 ? static_cast<size_t>(got) : 0);
    return true;
}

std::string VersionComplaint(const Bytes& bytes) {
    std::string shown = Quoted(std::string(bytes.begin(), bytes.end()));
    if (bytes.empty()) return "Version.txt is empty; it must hold exactly the three bytes 1.0";
    return "Version.txt holds " + shown + "; it must hold exactly the three bytes 1.0 (no line end, blank or byte-order mark)";
}

void Add(PackageCheck& check, bool error, std::string member, uint32_t line, std::string entry, std::string message) {
    check.problems.push_back(Problem{error, std::move(member), line, std::move(entry), std::move(message)});
}

std::optional<ModelValue> ValueOf(const ModelKey& key, const std::string& name, bool exact_case) {
    for (const ModelValue& v : key.values)
        if (exact_case ? v.name == name : SameName(v.name, name)) return v;
    return std::nullopt;
}

// What makes an entry unusable (an error: the next start removes it or the
// engine cannot get it) or never selected (a warning).
void CheckEntry(PackageCheck& check, EntryCheck& entry) {
    const ModelKey& key = check.catalogue.keys()[entry.key];
    auto error = [&](std::string message) { Add(check, true, key.member, key.line, key.name, std::move(message)); };
    auto warning = [&](std::string message) { Add(check, false, key.member, key.line, key.name, std::move(message)); };

    if (key.name.find('\\') != std::string::npos)
        error("the backslash makes the registry create " + Quoted(key.name.substr(0, key.name.find('\\'))) +
              " as an entry of its own, with this one below it; the next start of the library removes both");
    if (key.name.size() > kUsableKeyLength)
        error("the filter key has " + std::to_string(key.name.size()) +
              " characters; entries over 63 can be neither selected nor uninstalled");

    std::optional<ModelValue> file = ValueOf(key, "FilePath", false);
    std::optional<ModelValue> package = ValueOf(key, "ZCFPath", false);
    if (!file) {
        error("no FilePath line: the entry names no filter data, and the next start of the library removes it");
    } else if (!package) {
        error("the value " + Quoted(file->name) +
              " is not spelled exactly FilePath, so no ZCFPath is recorded; the next start of the library removes the entry");
    } else if (file->type != zc::kRegSz) {
        error("FilePath is not quoted: it must be the data member's name in double quotes");
    } else if (file->data.size() > kMaxPathBytes) {
        error("FilePath has " + std::to_string(file->data.size() - 1) + " characters; at most 259 are read");
    } else {
        entry.has_data = true;
        entry.data.member = TextOf(file->data);
        zc::MemberBuffer bytes;
        entry.data.status = zc::ExtractPackageMember(check.path.c_str(), entry.data.member.c_str(), &bytes, &entry.data.size);
        if (entry.data.status != StatusOk)
            error("data member " + Quoted(entry.data.member) + " cannot be read: " + DescribeStatus(entry.data.status));
    }

    std::optional<ModelValue> cls = ValueOf(key, "FilterClass", false);
    if (!cls || cls->type != zc::kRegDword || DwordOf(cls->data) != 2)
        warning("FilterClass is not the number 2: only installed filters of class 2 are ever selected");
    for (const char* name : {"SampleRate", "EffectID"}) {
        std::optional<ModelValue> v = ValueOf(key, name, false);
        if (!v || v->type != zc::kRegDword)
            warning(std::string(v ? "" : "no ") + name + (v ? " is not a number" : " value") +
                    ": the entry never matches a selection");
    }
    std::optional<ModelValue> speaker = ValueOf(key, "SpeakerModel", false);
    if (!speaker || speaker->type != zc::kRegSz)
        warning(std::string(speaker ? "SpeakerModel is not quoted text" : "no SpeakerModel value") +
                ": the entry never matches a selection");
    else if (speaker->data.size() > 64)
        warning("SpeakerModel has more than 63 characters: the entry never matches a selection");
}

// Entries that designate the same selection: only the first the registry
// enumerates (names in upper-case-folded order) is ever chosen.
void CheckShadowed(PackageCheck& check) {
    std::map<std::tuple<Bytes, Bytes, Bytes, Bytes>, std::string> first;
    std::vector<const ModelKey*> sorted;
    for (const EntryCheck& e : check.entries) sorted.push_back(&check.catalogue.keys()[e.key]);
    std::sort(sorted.begin(), sorted.end(),
              [](const ModelKey* a, const ModelKey* b) { return UpperName(a->name) < UpperName(b->name); });
    for (const ModelKey* key : sorted) {
        auto bytes = [&](const char* name) {
            std::optional<ModelValue> v = ValueOf(*key, name, false);
            return v ? v->data : Bytes{};
        };
        if (bytes("FilterClass") != Bytes{2, 0, 0, 0}) continue;
        auto selection = std::make_tuple(bytes("FilterClass"), bytes("SampleRate"), bytes("SpeakerModel"), bytes("EffectID"));
        auto [it, inserted] = first.emplace(selection, key->name);
        if (!inserted)
            Add(check, false, key->member, key->line, key->name,
                "same class, rate, speaker model and effect as " + Quoted(it->second) +
                    ", which the library finds first: this entry is never selected");
    }
}

}  // namespace

PackageCheck CheckPackage(const std::string& path) {
    PackageCheck check;
    check.path = path;
    if (path.size() + 1 > kMaxPathBytes) {
        check.status = StatusPackageReadError;
        Add(check, true, "", 0, "", "the package's full path has " + std::to_string(path.size()) +
                                        " characters; the library takes at most 259");
        return check;
    }

    zc::Archive archive(unzOpen(path.c_str()));
    if (!archive) {
        check.status = StatusPackageOpenFailed;
        Add(check, true, "", 0, "", "not a zip archive of the classic form (or it cannot be read)");
        return check;
    }

    Bytes version;
    check.version_found = ReadVersionBytes(archive.get(), &version);
    check.version = version;
    check.status = zc::CheckPackageVersion(archive.get());
    if (check.status != StatusOk) {
        Add(check, true, "Version.txt", 0, "",
            check.status == StatusPackageVersionMismatch
                ? (check.version_found ? VersionComplaint(version)
                                       : std::string("no Version.txt member at the archive's root"))
                : "the version member cannot be read: " + DescribeStatus(check.status));
        return check;
    }

    // The member walk of the installer.
    int rc = unzGoToFirstFile(archive.get());
    if (rc != UNZ_OK) {
        check.status = StatusPackageReadError;
        Add(check, true, "", 0, "", "the archive's first member cannot be reached");
        return check;
    }
    int32_t running = StatusOk;
    for (; rc == UNZ_OK; rc = unzGoToNextFile(archive.get())) {
        char name[kMaxPathBytes] = {};
        unz_file_info info{};
        if (unzGetCurrentFileInfo(archive.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
            check.status = StatusPackageReadError;
            Add(check, true, "", 0, "", "a member's directory record cannot be read");
            return check;
        }
        const std::string member(name, strnlen(name, sizeof name));
        check.members.push_back(member);
        if (!IsDescriptionMember(member)) {
            if (LowerName(member).find(".zuf") != std::string::npos)
                Add(check, false, member, 0, "",
                    "not read as a description: the name must contain .zuf or .ZUF in exactly that case");
            continue;
        }
        if (unzOpenCurrentFile(archive.get()) != UNZ_OK) {
            check.status = StatusPackageReadError;
            Add(check, true, member, 0, "", "the description member cannot be opened");
            return check;
        }
        std::string text;
        try {
            text.resize(info.uncompressed_size);
        } catch (const std::bad_alloc&) {
            unzCloseCurrentFile(archive.get());
            check.status = StatusOutOfMemory;
            Add(check, true, member, 0, "", "no memory for the description's " + std::to_string(info.uncompressed_size) + " bytes");
            return check;
        }
        int got = unzReadCurrentFile(archive.get(), text.data(), static_cast<unsigned>(text.size()));
        unzCloseCurrentFile(archive.get());
        if (got < 0 || static_cast<uLong>(got) != info.uncompressed_size) {
            check.status = StatusPackageReadError;
            Add(check, true, member, 0, "", "the description member cannot be read whole");
            return check;
        }
        DescriptionCheck d = CheckDescription(check.catalogue, std::move(text), path, 1, member);
        running = d.status;
        if (d.status != StatusOk) Add(check, true, member, d.error_line, "", d.error);
        check.descriptions.push_back(std::move(d));
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        check.status = StatusPackageReadError;
        Add(check, true, "", 0, "", "moving to the next member failed");
        return check;
    }
    check.status = running;
    if (check.descriptions.empty())
        Add(check, false, "", 0, "", "no description member: installing the package changes nothing");

    for (size_t i = 0; i < check.catalogue.keys().size(); ++i)
        if (check.catalogue.keys()[i].line != 0) check.entries.push_back(EntryCheck{i, false, {}});
    for (EntryCheck& entry : check.entries) CheckEntry(check, entry);
    CheckShadowed(check);
    return check;
}

}  // namespace zcctl
