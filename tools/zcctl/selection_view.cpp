// SPDX-License-Identifier: MIT
#include "selection_view.h"

namespace zcctl {

// Reads the designated filter and the stored selection from the registry and renders each as a
// line of text or as JSON. ReadDesignatedFilter reduces the record's handle and key to a kind, on
// which ShowFilter and JsonFilter then switch. ReadStoredSelection copies the values first and
// picks out the fields afterwards; an absent field is shown as a dash or as null.
DesignatedFilter ReadDesignatedFilter() {
    DesignatedFilter filter;
    ResolvedRecord record = ReadResolvedRecord();
    if (!record.readable) {
        filter.kind = DesignatedFilter::Unreadable;
        return filter;
    }
    filter.handle = record.handle;
    filter.key = record.key;
    // Handle -1 and an empty key each mean "not set", and exactly one of the two must be set.
    // Handle 5 with no key is built-in; -1 with a key is installed.
    if (record.handle != -1 && record.key.empty()) {
        filter.kind = DesignatedFilter::BuiltIn;
    } else if (record.handle == -1 && !record.key.empty()) {
        filter.kind = DesignatedFilter::Installed;
        filter.files = ReadEntryFiles(record.key);
    } else {
        // Reached with both set or neither set. Only the first case is marked inconsistent, which
        // lets ShowFilter explain it.
        filter.inconsistent = record.handle != -1;
    }
    return filter;
}

std::string ShowFilter(const DesignatedFilter& f) {
    switch (f.kind) {
        case DesignatedFilter::BuiltIn:
            return "built-in filter " + std::to_string(f.handle);
        case DesignatedFilter::Installed: {
            std::string out = "installed filter " + f.key;
            if (f.files)
                out += " (member " + Quoted(f.files->member) + " of " + f.files->package + ")";
            else
                out += " (no catalogue entry with a package and member)";
            return out;
        }
        case DesignatedFilter::Unreadable:
            return "unreadable (FilterHandle or FilterKey missing or of the wrong type)";
        case DesignatedFilter::None:
            break;
    }
    if (f.inconsistent)
        return "none (the record holds handle " + std::to_string(f.handle) + " and key " + f.key +
               " at once, which counts as nothing)";
    return "none";
}

Json JsonFilter(const DesignatedFilter& f) {
    switch (f.kind) {
        case DesignatedFilter::BuiltIn:
            return Json{{"kind", "builtin"}, {"handle", f.handle}};
        case DesignatedFilter::Installed: {
            // package and member start as null, so both fields are present even when the entry's
            // files were not found.
            Json j{{"kind", "installed"}, {"key", f.key}, {"package", nullptr}, {"member", nullptr}};
            if (f.files) {
                j["package"] = f.files->package;
                j["member"] = f.files->member;
            }
            return j;
        }
        case DesignatedFilter::Unreadable:
            return Json{{"kind", "unreadable"}};
        case DesignatedFilter::None:
            break;
    }
    return Json{{"kind", "none"}, {"handle", f.handle}, {"key", f.key}};
}

StoredSelection ReadStoredSelection() {
    StoredSelection s;
    std::vector<RegValue> values;
    {
        // The block releases the mutex before the fields are picked out. key is declared after
        // lock and is therefore closed while the mutex is still held.
        RegistryMutex lock;
        zc::RegKey key;
        // A key that cannot be opened gives a selection with no fields set, not an error.
        if (OpenKey(zc::RootCurrentUser(), kSelectionKeyPath, zc::kKeyRead, key) != zc::kErrorSuccess) return s;
        values = Values(key.get(), "reading the selection");
    }
    s.filter_class = FindValue(values, "FilterClass");
    s.rate = FindValue(values, "SampleRate");
    s.speaker = FindValue(values, "SpeakerModel");
    s.room = FindValue(values, "RoomID");
    s.effect = FindValue(values, "EffectID");
    return s;
}

std::string ShowStoredSelection(const StoredSelection& s) {
    auto show = [](const std::optional<RegValue>& v) {
        if (!v) return std::string("-");
        // Strings bypass ShowValue here, so a zero-padded field appears without its byte count.
        if (v->type == zc::kRegSz) return Quoted(TextOf(v->data));
        return ShowValue(*v);
    };
    return "class=" + show(s.filter_class) + " rate=" + show(s.rate) + " speaker=" + show(s.speaker) +
           " room=" + show(s.room) + " effect=" + show(s.effect);
}

Json JsonStoredSelection(const StoredSelection& s) {
    auto json = [](const std::optional<RegValue>& v) -> Json { return v ? JsonValue(*v) : Json(nullptr); };
    return Json{{"class", json(s.filter_class)}, {"rate", json(s.rate)}, {"speaker", json(s.speaker)},
                {"room", json(s.room)}, {"effect", json(s.effect)}};
}

}  // namespace zcctl
