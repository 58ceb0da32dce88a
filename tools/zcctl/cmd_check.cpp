// SPDX-License-Identifier: MIT
// zcctl check: the verdict of package_check.h, for people and for scripts.
#include <iostream>

#include "commands.h"
#include "errors.h"
#include "output.h"
#include "package_check.h"
#include "session.h"
#include "zurocontrol.h"

namespace zcctl {

namespace {

std::string Where(const Problem& p) {
    std::string out;
    if (!p.member.empty()) out += p.member + ": ";
    if (p.line) out += "line " + std::to_string(p.line) + ": ";
    if (!p.entry.empty()) out += p.entry + ": ";
    return out;
}

// entry.key is used as an index into the keys of check.catalogue without a range check, so entry
// has to come from this same check.
std::string Summary(const PackageCheck& check, const EntryCheck& entry) {
    const ModelKey& key = check.catalogue.keys()[entry.key];
    // Finds a value by its exact name, the first one if the name repeats. A key that lacks it
    // shows "-", so the four columns stay in place in every line.
    auto value = [&](const char* name) -> std::string {
        for (const ModelValue& v : key.values)
            if (v.name == name) return ShowValue(RegValue{v.name, v.type, v.data});
        return "-";
    };
    std::string out = "class " + value("FilterClass") + ", rate " + value("SampleRate") + ", speaker " +
                      value("SpeakerModel") + ", effect " + value("EffectID");
    // The size appears when the member was read with StatusOk, and the "plays" part when the play
    // check ran and passed. A failed play check adds nothing here; JsonCheck gives its reason.
    if (entry.has_data) {
        out += ", data " + Quoted(entry.data.member);
        if (entry.data.status == StatusOk) out += " (" + std::to_string(entry.data.size) + " bytes)";
        if (entry.data.play && entry.data.play->ok)
            out += ", plays " + std::to_string(entry.data.play->channels) + " channel(s) of " +
                   std::to_string(entry.data.play->frames) + " frames at " + std::to_string(entry.data.play->rate) +
                   " Hz";
    }
    return out;
}

// Results that do not exist are written as null rather than left out, so a script finds the same
// keys for every package.
Json JsonCheck(const PackageCheck& check) {
    Json descriptions = Json::array();
    for (const DescriptionCheck& d : check.descriptions) {
        Json j{{"member", d.member}, {"status", d.status}, {"status_name", StatusName(d.status)}, {"error", nullptr}};
        if (d.status != StatusOk) j["error"] = Json{{"line", d.error_line}, {"message", d.error}};
        descriptions.push_back(j);
    }
    Json entries = Json::array();
    for (const EntryCheck& e : check.entries) {
        const ModelKey& key = check.catalogue.keys()[e.key];
        Json values = Json::object();
        for (const ModelValue& v : key.values) values[v.name] = JsonValue(RegValue{v.name, v.type, v.data});
        // Null stands for an entry without data. With data, "plays" stays null if no play check
        // was made; otherwise it is an object whose "ok" tells whether the format fields or a
        // reason follow.
        Json data = nullptr;
        if (e.has_data) {
            data = Json{{"member", e.data.member}, {"status", e.data.status}, {"size", e.data.size}, {"plays", nullptr}};
            if (e.data.play) {
                const PlayCheck& p = *e.data.play;
                data["plays"] = p.ok ? Json{{"ok", true}, {"channels", p.channels}, {"frames", p.frames}, {"rate", p.rate}}
                                     : Json{{"ok", false}, {"reason", p.reason}};
            }
        }
        entries.push_back(Json{{"key", key.name}, {"member", key.member}, {"line", key.line}, {"values", values}, {"data", data}});
    }
    Json problems = Json::array();
    for (const Problem& p : check.problems)
        problems.push_back(Json{{"severity", p.error ? "error" : "warning"},
                                {"member", p.member},
                                {"line", p.line},
                                {"entry", p.entry},
                                {"message", p.message}});
    Json version = nullptr;
    if (check.version_found) version = HexLower(check.version);
    return Json{{"package", check.path},        {"ok", check.ok()},
                {"status", check.status},       {"status_name", StatusName(check.status)},
                {"version_hex", version},       {"members", check.members},
                {"descriptions", descriptions}, {"entries", entries},
                {"problems", problems}};
}

}  // namespace

// The stream is a parameter because RunCheck prints to stdout, while RunDeb sends the same report
// to stderr.
void PrintCheck(const PackageCheck& check, std::ostream& out) {
    size_t errors = 0, warnings = 0;
    // The conditional picks which of the two counters is incremented, so each problem counts once.
    for (const Problem& p : check.problems) (p.error ? errors : warnings)++;
    out << check.path << ": " << (check.ok() ? "ok" : "error");
    // Warnings alone still show the error count: two warnings and no errors give " (0 errors, 2
    // warnings)", while one error alone gives " (1 error)".
    if (errors || warnings) {
        out << " (" << errors << (errors == 1 ? " error" : " errors");
        if (warnings) out << ", " << warnings << (warnings == 1 ? " warning" : " warnings");
        out << ")";
    }
    out << "\n";
    for (const Problem& p : check.problems)
        out << "  " << (p.error ? "error: " : "warning: ") << Where(p) << p.message << "\n";
    for (const EntryCheck& e : check.entries)
        out << "  entry " << check.catalogue.keys()[e.key].name << ": " << Summary(check, e) << "\n";
    if (check.status != StatusOk) out << "  installing it would return " << DescribeStatus(check.status) << "\n";
}

// A package that fails does not end the loop: the later ones are still checked, and one failure is
// enough for kExitFailure. Text is printed package by package, whereas JSON is collected and
// printed once, so that stdout holds a single document.
int RunCheck(const Options& opts) {
    bool ok = true;
    Json all = Json::array();
    for (const std::string& package : opts.packages) {
        PackageCheck check = CheckPackage(AbsolutePath(package));
        ok = ok && check.ok();
        if (opts.json)
            all.push_back(JsonCheck(check));
        else
            PrintCheck(check, std::cout);
    }
    if (opts.json) PrintJson(Json{{"packages", all}});
    return ok ? kExitOk : kExitFailure;
}

}  // namespace zcctl
