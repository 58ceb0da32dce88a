// SPDX-License-Identifier: MIT
#include "package_check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include <unzip.h>

#include "catalogue/description.h"
#include "catalogue/package_walk.h"
#include "host/ascii.h"
#include "errors.h"
#include "package/package_reader.h"
#include "zurocontrol.h"

#if ZCCTL_HAVE_ENGINE
#include "dsp/filter_data.h"
#endif

namespace zcctl {

namespace {

// Walks read entry names into 64 bytes with the terminator.
constexpr size_t kUsableKeyLength = zc::kEntryNameSize - 1;

}  // namespace

// ---- Catalogue model -------------------------------------------------------

bool CatalogueModel::Exists(const std::string& name) const {
    // Names compare without regard to case, so a section [abc] finds a key created as ABC.
    return std::any_of(keys_.begin(), keys_.end(), [&](const ModelKey& k) { return zc::EqualFolded(k.name, name); });
}

// Returns a pointer into keys_, so use it before the next Create or Remove, which may move or
// erase the key. Null means there is no such key.
ModelKey* CatalogueModel::Find(const std::string& name) {
    for (ModelKey& k : keys_)
        if (zc::EqualFolded(k.name, name)) return &k;
    return nullptr;
}

// Adds the key after any parents it lacks, as a registry does: A\B\C first yields A, then A\B. The
// name must already have passed KeyNameRefusal, since nothing is checked here.
ModelKey& CatalogueModel::Create(const std::string& name, uint32_t line, const std::string& member) {
    for (size_t cut = name.find('\\'); cut != std::string::npos; cut = name.find('\\', cut + 1)) {
        std::string parent = name.substr(0, cut);
        if (!Exists(parent)) keys_.push_back(ModelKey{parent, 0, member, {}});
    }
    if (ModelKey* existing = Find(name)) {
        // An existing key opens as it is (a parent made earlier, say).
        if (existing->line == 0) {
            // A header that names an implied parent later turns it into a real entry. A key that
            // already has a line keeps its first line and member.
            existing->line = line;
            existing->member = member;
        }
        return *existing;
    }
    keys_.push_back(ModelKey{name, line, member, {}});
    return keys_.back();
}

// Takes the key and its whole subtree; parents above it stay, even if they were only created for
// its sake.
void CatalogueModel::Remove(const std::string& name) {
    const std::string folded = zc::FoldUpper(name);
    std::erase_if(keys_, [&](const ModelKey& k) {
        const std::string other = zc::FoldUpper(k.name);
        // The added backslash keeps siblings apart: removing A also removes A\B, but not AB.
        return other == folded || other.rfind(folded + "\\", 0) == 0;
    });
}

// Writing to a key that does not exist is silently ignored, so callers must open or create it
// first.
void CatalogueModel::SetValue(const std::string& key, const std::string& name, uint32_t type, Bytes data) {
    ModelKey* k = Find(key);
    if (!k) return;
    for (ModelValue& v : k->values) {
        if (zc::EqualFolded(v.name, name)) {
            // A repeated name replaces type and data but keeps the spelling it was first stored
            // with, and no key holds two values whose names differ only in case.
            v.type = type;
            v.data = std::move(data);
            return;
        }
    }
    k->values.push_back(ModelValue{name, type, std::move(data)});
}

// Returns an empty string when the name is acceptable, else the reason for the first bad component
// from the left.
std::string KeyNameRefusal(const std::string& name) {
    // Components are separated by backslashes; the store refuses empty ones,
    // ones over 255 characters, and paths more than 512 keys deep (the
    // catalogue key itself is 5 deep).
    size_t start = 0, depth = 5;
    for (;;) {
        size_t end = name.find('\\', start);
        size_t length = (end == std::string::npos ? name.size() : end) - start;
        // This catches an empty name, a leading or trailing backslash and a doubled one; for "A\"
        // the second round starts at the end of the name and finds length 0.
        if (length == 0)
            return "the registry store refuses the key name " + Quoted(name) + ": a path component is empty";
        if (length > zc::kMaxKeyNameLength)
            return "the registry store refuses the key name: a path component has " + std::to_string(length) +
                   " characters, more than 255";
        // Each component counts as one level on top of the initial 5, so 507 components reach 512
        // and pass, and the 508th is refused.
        if (++depth > zc::kMaxKeyDepth) return "the registry store refuses the key name: more than 512 keys deep";
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

// ---- One description ---------------------------------------------------------

namespace {

// The description installer's sink over the model: the registry's answers,
// and why the store would refuse what it refuses.
class ModelSink final : public zc::DescriptionSink {
public:
    ModelSink(CatalogueModel& model, std::string member) : model_(model), member_(std::move(member)) {}

    // Meaningful only right after a call that returned false: a successful Set does not clear an
    // older text, though each CreateEntry starts afresh.
    const std::string& refusal() const { return refusal_; }
    // Keys created from now on are credited to this member, so it must be set before that member's
    // text is installed.
    void set_member(std::string member) { member_ = std::move(member); }

    void AtLine(uint32_t number) override { line_ = number; }
    bool OpenEntry(const char* name) override {
        // The previous entry is closed before the lookup, so a failed open leaves nothing open and
        // later values cannot land in the wrong key.
        open_.reset();
        if (!model_.Exists(name)) return false;
        open_ = name;
        return true;
    }
    bool CreateEntry(const char* name) override {
        open_.reset();
        // The name is tested before the model is touched; a refused name creates none of its
        // parents either.
        refusal_ = KeyNameRefusal(name);
        if (!refusal_.empty()) return false;
        model_.Create(name, line_, member_);
        open_ = name;
        return true;
    }
    bool HasEntry() const override { return open_.has_value(); }
    void RemoveEntry() override {
        // The name is still needed for the removal, so open_ is cleared only afterwards.
        if (open_) model_.Remove(*open_);
        open_.reset();
    }
    void CloseEntry() override { open_.reset(); }
    bool SetString(const char* name, const char* text) override {
        // The terminating NUL is stored as part of the data, as the registry does for strings:
        // "AB" takes 3 bytes. The length limits in CheckEntry count on that extra byte.
        return Set(name, zc::kRegSz, Bytes(text, text + std::strlen(text) + 1));
    }
    bool SetNumber(const char* name, uint32_t number) override {
        // Bytes are laid out least significant first on any host: 48000, or 0xBB80, becomes 80 BB
        // 00 00. CheckShadowed compares these bytes directly.
        return Set(name, zc::kRegDword,
                   Bytes{static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                         static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)});
    }

private:
    // Both setters end here. An entry must be open, because open_ is dereferenced without a test.
    bool Set(const char* name, uint32_t type, Bytes data) {
        const size_t length = std::strlen(name);
        if (length > zc::kMaxValueNameLength) {
            refusal_ = "the registry refuses value names of more than 16383 characters (this one has " +
                       std::to_string(length) + ")";
            return false;
        }
        model_.SetValue(*open_, name, type, std::move(data));
        return true;
    }

    CatalogueModel& model_;
    std::string member_;
    // The line last announced by AtLine; Create stamps it on new keys, where 0 would mean an
    // implied parent.
    uint32_t line_ = 0;
    // Kept as a name and not as a pointer to the key, which could dangle once keys are added or
    // removed.
    std::optional<std::string> open_;
    std::string refusal_;
};

// Chooses between two explanations by the first character after blanks and one optional sign.
// "+0", "00" and "4294967296" (2^32, which wraps to 0) get the one about zero; "abc" gets the one
// about quoting.
std::string NotANumber(const char* value) {
    std::string why = "unquoted value " + Quoted(value) + " is not a number";
    // The rule refuses only texts that read as 0 without being "0".
    const char* digits = value + std::strspn(value, " \t\v\f");
    if (*digits == '+' || *digits == '-') ++digits;
    if (*digits >= '0' && *digits <= '9')
        return why + " (it reads as 0, numbers being taken modulo 2^32, and 0 must be written exactly \"0\": "
                     "no sign, no leading zero, no blank after it)";
    return why + " (write decimal digits, or text in double quotes)";
}

// What is wrong, in the words of a package author.
std::string EndMessage(const zc::DescriptionReport& report, const ModelSink& sink) {
    // Only a refusal by the store takes its text from the sink, so this must run before the sink
    // handles another entry.
    switch (report.end) {
        case zc::DescriptionEnd::TextEnded:
        case zc::DescriptionEnd::ExistingEntry:
            return {};
        case zc::DescriptionEnd::LineError:
            return zc::LineErrorText(report.error);
        case zc::DescriptionEnd::ValueBeforeSection:
            return "value line before the first section header";
        case zc::DescriptionEnd::NotANumber:
            return NotANumber(report.value);
        case zc::DescriptionEnd::ValueRefused:
        case zc::DescriptionEnd::EntryRefused:
            return sink.refusal();
    }
    return {};
}

}  // namespace

// Changes the caller's model, so descriptions checked one after another see the keys left by
// earlier ones. Keys made before an error stay in the model.
DescriptionCheck CheckDescription(CatalogueModel& model, std::string text, const std::string& package_path,
                                  int32_t overwrite, const std::string& member) {
    ModelSink sink(model, member);
    // InstallDescription is given no length. This NUL belongs to the string's own contents, unlike
    // the one std::string keeps past its end, which must not be overwritten.
    text.push_back('\0');
    zc::DescriptionReport report;
    DescriptionCheck check;
    check.member = member;
    check.status = zc::InstallDescription(package_path.c_str(), text.data(), sink, overwrite, &report);
    if (check.status != StatusOk) {
        check.error_line = report.line;
        check.error = EndMessage(report, sink);
    }
    return check;
}

// ---- The package -------------------------------------------------------------

bool PackageCheck::ok() const {
    // Warnings do not count: a package whose entries can never be selected still passes if nothing
    // is an error. Any nonzero description status fails it.
    return status == StatusOk &&
           std::none_of(descriptions.begin(), descriptions.end(), [](const DescriptionCheck& d) { return d.status; }) &&
           std::none_of(problems.begin(), problems.end(), [](const Problem& p) { return p.error; });
}

namespace {

// The version member's first bytes, located and opened as the reader does;
// false when there is none to read.
bool ReadVersionBytes(const std::string& path, Bytes* out) {
    const zc::Archive archive = zc::OpenPackage(path.c_str());
    if (!archive || unzLocateFile(archive.get(), zc::kVersionMember, zc::kCaseInsensitive) != UNZ_OK) return false;
    uint32_t size = 0;
    if (!zc::GetCurrentMemberSize(archive.get(), &size) || zc::OpenCurrentMember(archive.get()) != UNZ_OK)
        return false;
    // The size comes from the archive's own record, so the buffer is capped at 4096 bytes; that is
    // ample to show what the member holds.
    out->assign(std::min<uint32_t>(size, 4096), 0);
    const int got = unzReadCurrentFile(archive.get(), out->data(), static_cast<unsigned>(out->size()));
    unzCloseCurrentFile(archive.get());
    // unzReadCurrentFile returns a negative number on error; that leaves the result empty, and the
    // function still returns true because the member was found and opened.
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

// Returns a copy, so the result stays usable whatever happens to the key. With exact_case false at
// most one value can match, since SetValue merges names that differ only in case.
std::optional<ModelValue> ValueOf(const ModelKey& key, const std::string& name, bool exact_case) {
    for (const ModelValue& v : key.values)
        if (exact_case ? v.name == name : zc::EqualFolded(v.name, name)) return v;
    return std::nullopt;
}

// The engine's verdict on the bytes of a data member, exactly as many as a
// delivery passes; none when zcctl is built without the engine.
std::optional<PlayCheck> JudgeAsTheEngine(const unsigned char* data, uint32_t size) {
#if ZCCTL_HAVE_ENGINE
    const zc::engine::MemberVerdict v = zc::engine::InspectMember(data, size);
    return PlayCheck{v.ok, v.reason, v.channels, v.frames, v.rate};
#else
    (void)data;
    (void)size;
    return std::nullopt;
#endif
}

// What makes an entry unusable (an error: the next start removes it or the
// engine cannot get it) or never selected (a warning).
void CheckEntry(PackageCheck& check, EntryCheck& entry) {
    // The reference stays good throughout, because this function adds problems and fills in entry
    // but never changes the catalogue.
    const ModelKey& key = check.catalogue.keys()[entry.key];
    auto error = [&](std::string message) { Add(check, true, key.member, key.line, key.name, std::move(message)); };
    auto warning = [&](std::string message) { Add(check, false, key.member, key.line, key.name, std::move(message)); };

    if (key.name.find('\\') != std::string::npos)
        error("the backslash makes the registry create " + Quoted(key.name.substr(0, key.name.find('\\'))) +
              " as an entry of its own, with this one below it; the next start of the library removes both");
    if (key.name.size() > kUsableKeyLength)
        error("the filter key has " + std::to_string(key.name.size()) +
              " characters; entries over 63 can be neither selected nor uninstalled");

    // The branches below run from the most basic fault to the subtlest and report just one, so a
    // later test may rely on the earlier ones having passed.
    std::optional<ModelValue> file = ValueOf(key, zc::kMemberPathValue, false);
    std::optional<ModelValue> package = ValueOf(key, zc::kPackagePathValue, false);
    if (!file) {
        error("no FilePath line: the entry names no filter data, and the next start of the library removes it");
    } else if (!package) {
        // The lookup ignores case, so a line spelled "filepath" is found too; it is the absent
        // package path that gives the wrong spelling away.
        error("the value " + Quoted(file->name) +
              " is not spelled exactly FilePath, so no ZCFPath is recorded; the next start of the library removes the entry");
    } else if (file->type != zc::kRegSz) {
        error("FilePath is not quoted: it must be the data member's name in double quotes");
    } else if (file->data.size() > zc::kPathValueSize) {
        // The stored size includes the NUL: 260 bytes are 259 characters and pass, while 261 bytes
        // are reported as 260 characters.
        error("FilePath has " + std::to_string(file->data.size() - 1) + " characters; at most 259 are read");
    } else {
        // Set before extraction, so it says only that the entry names a usable path; whether the
        // member could be read is in data.status.
        entry.has_data = true;
        entry.data.member = TextOf(file->data);
        zc::MemberBuffer bytes;
        entry.data.status = zc::ExtractPackageMember(check.path.c_str(), entry.data.member.c_str(), &bytes, &entry.data.size);
        if (entry.data.status != StatusOk) {
            error("data member " + Quoted(entry.data.member) + " cannot be read: " + DescribeStatus(entry.data.status));
        } else {
            // An empty play means that no verdict was made and is not reported; only a verdict
            // whose ok is false becomes an error.
            entry.data.play = JudgeAsTheEngine(bytes.get(), entry.data.size);
            if (entry.data.play && !entry.data.play->ok)
                error("data member " + Quoted(entry.data.member) + " will not play: " + entry.data.play->reason);
        }
    }

    std::optional<ModelValue> cls = ValueOf(key, zc::kFilterClassValue, false);
    // The type is tested before DwordOf, so the data is read as a number only when it was stored
    // as one.
    if (!cls || cls->type != zc::kRegDword || DwordOf(cls->data) != 2)
        warning("FilterClass is not the number 2: only installed filters of class 2 are ever selected");
    // Both values are tested for presence and type only; any number is accepted here.
    for (const char* name : {zc::kSampleRateValue, zc::kEffectIdValue}) {
        std::optional<ModelValue> v = ValueOf(key, name, false);
        if (!v || v->type != zc::kRegDword)
            warning(std::string(v ? "" : "no ") + name + (v ? " is not a number" : " value") +
                    ": the entry never matches a selection");
    }
    std::optional<ModelValue> speaker = ValueOf(key, zc::kSpeakerModelValue, false);
    // The size limit below counts the NUL as well, so 64 bytes hold the longest model name that
    // can match, 63 characters.
    if (!speaker || speaker->type != zc::kRegSz)
        warning(std::string(speaker ? "SpeakerModel is not quoted text" : "no SpeakerModel value") +
                ": the entry never matches a selection");
    else if (speaker->data.size() > 64)
        warning("SpeakerModel has more than 63 characters: the entry never matches a selection");
}

// Entries that designate the same selection: only the first the registry
// enumerates (names in upper-case-folded order) is ever chosen.
void CheckShadowed(PackageCheck& check) {
    // Maps each selection to the name of the first entry that has it.
    std::map<std::tuple<Bytes, Bytes, Bytes, Bytes>, std::string> first;
    std::vector<const ModelKey*> sorted;
    for (const EntryCheck& e : check.entries) sorted.push_back(&check.catalogue.keys()[e.key]);
    // Sorting copies the registry's order, so the entry kept in the map is the one the library
    // would meet first, whatever the order of the sections in the package.
    std::sort(sorted.begin(), sorted.end(),
              [](const ModelKey* a, const ModelKey* b) { return zc::FoldUpper(a->name) < zc::FoldUpper(b->name); });
    for (const ModelKey* key : sorted) {
        // Yields the raw data without its type, so text must agree byte for byte, case included,
        // and a missing value counts as empty data.
        auto bytes = [&](const char* name) {
            std::optional<ModelValue> v = ValueOf(*key, name, false);
            return v ? v->data : Bytes{};
        };
        // Entries of another class are never selected at all, so they neither shadow others nor
        // need this warning; CheckEntry has already given theirs.
        if (bytes(zc::kFilterClassValue) != Bytes{2, 0, 0, 0}) continue;
        auto selection = std::make_tuple(bytes(zc::kFilterClassValue), bytes(zc::kSampleRateValue), bytes(zc::kSpeakerModelValue), bytes(zc::kEffectIdValue));
        // emplace leaves an existing element alone, so it->second names the winner. With equal
        // values in "beta" and "Alpha", Alpha is entered first and beta gets the warning.
        auto [it, inserted] = first.emplace(selection, key->name);
        if (!inserted)
            Add(check, false, key->member, key->line, key->name,
                "same class, rate, speaker model and effect as " + Quoted(it->second) +
                    ", which the library finds first: this entry is never selected");
    }
}

}  // namespace

namespace {

// Follows the installer's walk: the members it reaches, each description's
// verdict in the words of a package author, and where it stopped.
class WalkRecord final : public zc::PackageWalkListener {
public:
    // Holds references only: the check and the sink must outlive the walk, and the sink must be
    // the one InstallPackage writes to, or members and refusals would not fit the keys.
    WalkRecord(PackageCheck& check, ModelSink& sink) : check_(check), sink_(sink) {}

    std::string member;  // the member being walked
    zc::PackageStop stop = zc::PackageStop::None;

    void Member(const char* name, bool description) override {
        member = name;
        check_.members.push_back(member);
        // Passed on before the member's text is installed, so that keys created from it carry the
        // right member name.
        sink_.set_member(member);
        // Catches mixed case such as Room.Zuf, which the walk passes over without any error of its
        // own.
        if (!description && zc::FoldUpper(member).find(".ZUF") != std::string::npos)
            Add(check_, false, member, 0, "",
                "not read as a description: the name must contain .zuf or .ZUF in exactly that case");
    }
    // Records every description, good or bad, so an empty list after a full walk means that the
    // package had none.
    void Description(const char* name, int32_t status, const zc::DescriptionReport& report) override {
        DescriptionCheck d{name, status, 0, {}};
        if (status != StatusOk) {
            d.error_line = report.line;
            d.error = EndMessage(report, sink_);
            Add(check_, true, d.member, d.error_line, "", d.error);
        }
        check_.descriptions.push_back(std::move(d));
    }
    void Stopped(zc::PackageStop where) override { stop = where; }

private:
    PackageCheck& check_;
    ModelSink& sink_;
};

}  // namespace

// Runs the real installer against an in-memory catalogue, then judges the entries that remain. The
// later checks need the finished catalogue, since one description may replace or remove what
// another made.
PackageCheck CheckPackage(const std::string& path) {
    PackageCheck check;
    check.path = path;
    char full_path[zc::kMaxPath];
    if (!zc::FullPackagePath(path.c_str(), full_path)) {
        check.status = StatusPackageReadError;
        Add(check, true, "", 0, "", "the package's full path has " + std::to_string(path.size()) +
                                        " characters; the library takes at most 259");
        return check;
    }
    check.path = full_path;

    // Install's own walk and installer, into the model.
    ModelSink sink(check.catalogue, "");
    WalkRecord walk(check, sink);
    check.status = zc::InstallPackage(full_path, sink, 1, &walk);
    // Each stop adds one problem and returns, so the entries of a half-read package are never
    // judged; the members and descriptions recorded up to then stay in the result.
    switch (walk.stop) {
        case zc::PackageStop::None:
            break;
        case zc::PackageStop::Open:
            Add(check, true, "", 0, "", "not a zip archive of the classic form (or it cannot be read)");
            return check;
        case zc::PackageStop::Version:
            // Fetched again only to explain the failure: a mismatch with bytes to show quotes
            // them, a mismatch without any means no member was found, and any other status is a
            // read error.
            check.version_found = ReadVersionBytes(check.path, &check.version);
            Add(check, true, "Version.txt", 0, "",
                check.status == StatusPackageVersionMismatch
                    ? (check.version_found ? VersionComplaint(check.version)
                                           : std::string("no Version.txt member at the archive's root"))
                    : "the version member cannot be read: " + DescribeStatus(check.status));
            return check;
        case zc::PackageStop::FirstMember:
            Add(check, true, "", 0, "", "the archive's first member cannot be reached");
            return check;
        case zc::PackageStop::MemberRecord:
            Add(check, true, "", 0, "", "a member's directory record cannot be read");
            return check;
        case zc::PackageStop::DescriptionRead:
            Add(check, true, walk.member, 0, "", "the description member cannot be opened or read whole");
            return check;
        case zc::PackageStop::DescriptionMemory:
            Add(check, true, walk.member, 0, "", "no memory for the description's text");
            return check;
        case zc::PackageStop::NextMember:
            Add(check, true, "", 0, "", "moving to the next member failed");
            return check;
    }
    check.version_found = ReadVersionBytes(check.path, &check.version);
    if (check.descriptions.empty())
        Add(check, false, "", 0, "", "no description member: installing the package changes nothing");

    for (size_t i = 0; i < check.catalogue.keys().size(); ++i)
        if (check.catalogue.keys()[i].line != 0) check.entries.push_back(EntryCheck{i, false, {}});
    for (EntryCheck& entry : check.entries) CheckEntry(check, entry);
    // Comes after the single entries, so its warnings follow theirs in the problem list.
    CheckShadowed(check);
    return check;
}

}  // namespace zcctl
