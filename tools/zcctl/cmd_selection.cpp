// SPDX-License-Identifier: MIT
// zcctl status, get, set: the selection through the public exports.
#include <algorithm>
#include <iostream>

#include "causes.h"
#include "commands.h"
#include "errors.h"
#include "output.h"
#include "selection_view.h"
#include "session.h"
#include "zurocontrol.h"

namespace zcctl {

namespace {

// Reads and changes the filter selection through the library's exported functions. The numeric
// attributes share one table of getters and setters, and whatever is not found there is handled as
// the speaker model. Each command opens a LibrarySession, copies what it needs into local values,
// stops the session and only then prints, as text or JSON. Failed calls become a Failure, except
// that set treats an unchanged selection and a missing match as results to report.
struct NumberAttribute {
    const char* name;
    const char* export_name;
    int32_t (*get)(int32_t*);
    int32_t (*set)(int32_t);
};

// RunStatus picks entries by position, 0 class, 1 rate, 2 room and 3 effect, so a new order here
// must be matched there.
constexpr NumberAttribute kNumbers[] = {
    {"class", "FilterSetClass", FilterGetClass, FilterSetClass},
    {"rate", "FilterSetSampleRate", FilterGetSampleRate, FilterSetSampleRate},
    {"room", "FilterSetRoomID", FilterGetRoomID, FilterSetRoomID},
    {"effect", "FilterSetEffectID", FilterGetEffectID, FilterSetEffectID},
};

std::string Lowered(std::string text) {
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
    // for which its behaviour is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const NumberAttribute* FindNumber(const std::string& name) {
    // The loop variable must be a reference: the returned address then points into the static
    // table and stays valid after the return.
    for (const NumberAttribute& a : kNumbers)
        if (name == a.name) return &a;
    return nullptr;
}

int32_t GetNumber(const NumberAttribute& a) {
    int32_t value = 0;
    CheckStatus(std::string("get ") + a.name, a.get(&value));
    return value;
}

std::string GetSpeaker() {
    // The buffer starts zeroed and its last byte is forced to zero after the call, so building the
    // string cannot run past the end.
    char buffer[ZC_SPEAKER_MODEL_SIZE] = {};
    CheckStatus("get speaker", FilterGetSpkModel(buffer));
    buffer[ZC_SPEAKER_MODEL_SIZE - 1] = '\0';
    return buffer;
}

}  // namespace

int RunGet(const Options& opts) {
    const std::string attribute = Lowered(opts.attribute);
    LibrarySession library(opts.scan);
    Json value;
    // There is no test for the speaker's own name, so the attribute must already be limited to
    // known names when it gets here.
    if (const NumberAttribute* a = FindNumber(attribute))
        value = GetNumber(*a);
    else
        value = GetSpeaker();
    library.Stop();

    if (opts.json)
        PrintJson(Json{{"attribute", attribute}, {"value", value}});
    else
        std::cout << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
    return kExitOk;
}

int RunSet(const Options& opts) {
    const std::string attribute = Lowered(opts.attribute);
    const NumberAttribute* number = FindNumber(attribute);
    std::optional<int32_t> parsed;
    if (number) {
        // The number is parsed before the session starts, so a typing error ends with the usage
        // exit code and never starts the library.
        parsed = ParseInt32(opts.value);
        if (!parsed)
            throw Failure("set " + attribute + ": " + Quoted(opts.value) +
                              " is not a signed 32-bit decimal number (from -2147483648 to 2147483647)",
                          kExitUsage);
    }
    // One byte of the buffer size is for the terminator. A text of ZC_SPEAKER_MODEL_SIZE - 1 bytes
    // still fits, and one byte more counts as cut.
    const bool cut = !number && opts.value.size() >= ZC_SPEAKER_MODEL_SIZE;
    // This is the text shown to the user, worked out here and not read back; the setter below
    // receives the full text.
    const std::string stored = number ? std::to_string(*parsed) : opts.value.substr(0, ZC_SPEAKER_MODEL_SIZE - 1);

    LibrarySession library(opts.scan);
    const int32_t status = number ? number->set(*parsed) : FilterSetSpkModel(opts.value.c_str());
    // These three statuses go on to the report. Any other throws, and a registry error also gets
    // the text of SelectionClassCause.
    if (status != StatusOk && status != StatusSelectionUnchanged && status != StatusNoMatchingFilter) {
        throw Failure("set " + attribute + " " + opts.value + ": " + DescribeStatus(status) +
                      (status == StatusRegistryError ? SelectionClassCause() : ""));
    }
    // The filter is read after the set and before Stop, so the report shows what the new selection
    // designates.
    const DesignatedFilter filter = ReadDesignatedFilter();
    library.Stop();

    const char* outcome = status == StatusOk                   ? "changed"
                          : status == StatusSelectionUnchanged ? "unchanged"
                                                               : "no matching filter";
    if (opts.json) {
        PrintJson(Json{{"attribute", attribute},
                       {"value", number ? Json(*parsed) : Json(stored)},
                       {"status", status},
                       {"status_name", StatusName(status)},
                       {"outcome", outcome},
                       {"filter", JsonFilter(filter)}});
    } else if (status != StatusNoMatchingFilter) {
        std::cout << attribute << " = " << (number ? stored : Quoted(stored)) << ": "
                  << (status == StatusOk ? "the selected filter changed, now " : "the selected filter is unchanged, ")
                  << ShowFilter(filter) << "\n";
    }
    // The notice goes to standard error, so JSON on standard output stays parseable.
    if (cut) std::cerr << "zcctl: set speaker: the text was cut to its first 63 characters\n";
    // Exit code 3 is returned in both output modes, so a script can tell a stored value without a
    // match from a failure.
    if (status == StatusNoMatchingFilter) {
        if (!opts.json)
            std::cerr << "zcctl: set " << attribute << " " << opts.value << ": " << DescribeStatus(status)
                      << "; the value was stored, and no filter is selected until the selection matches an "
                         "installed filter\n";
        return kExitNoMatch;
    }
    return kExitOk;
}

// Everything is read within one session, so the report describes a single run of the library.
int RunStatus(const Options& opts) {
    LibrarySession library(opts.scan);
    const int32_t filter_class = GetNumber(kNumbers[0]);
    const int32_t rate = GetNumber(kNumbers[1]);
    const std::string speaker = GetSpeaker();
    const int32_t room = GetNumber(kNumbers[2]);
    const int32_t effect = GetNumber(kNumbers[3]);
    int32_t valid = 0;
    // The returned status says whether the check could be made and valid holds its answer; an
    // invalid filter is reported as "no" and does not fail the command.
    CheckStatus("checking the selected filter", FilterIsValid(&valid));
    const DesignatedFilter filter = ReadDesignatedFilter();
    const Catalogue catalogue = ReadCatalogue();
    library.Stop();

    if (opts.json) {
        PrintJson(Json{{"class", filter_class},
                       {"rate", rate},
                       {"speaker", speaker},
                       {"room", room},
                       {"effect", effect},
                       {"filter", JsonFilter(filter)},
                       {"valid", valid != 0},
                       {"catalogue_size", catalogue.entries.size()}});
        return kExitOk;
    }
    const char* kind = filter_class == ZC_FILTER_CLASS_BUILTIN     ? " (built-in)"
                       : filter_class == ZC_FILTER_CLASS_INSTALLED ? " (installed)"
                                                                   : " (designates nothing)";
    Table table({"class", std::to_string(filter_class) + kind});
    table.Add({"rate", std::to_string(rate) + " Hz"});
    table.Add({"speaker", Quoted(speaker)});
    table.Add({"room", std::to_string(room)});
    table.Add({"effect", std::to_string(effect)});
    table.Add({"filter", ShowFilter(filter)});
    table.Add({"valid", valid ? "yes" : "no"});
    table.Add({"catalogue", std::to_string(catalogue.entries.size()) +
                                (catalogue.entries.size() == 1 ? " entry" : " entries")});
    table.Print(std::cout);
    return kExitOk;
}

}  // namespace zcctl
