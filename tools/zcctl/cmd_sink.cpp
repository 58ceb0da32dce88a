// SPDX-License-Identifier: MIT
// zcctl sink, zcctl engines: the desktop's ZuroControl sound. The sink is
// the user unit zurocontrol-sink.service, driven through systemctl (or the
// command ZCCTL_SYSTEMCTL names); what it and every engine say of
// themselves is read from their runtime files (runtime_files.h).
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "commands.h"
#include "errors.h"
#include "output.h"
#include "program.h"
#include "runtime_files.h"
#include "text.h"

namespace zcctl {

namespace {

// Switches the sink's user unit on and off through systemctl, and reports on the sink and the
// running engines. The unit's state and the sink's runtime file are separate sources: a command
// changes the unit, then polls the file or the process to learn whether the change took hold.
// ReadSink turns a file left by a dead process into no sink, and the pid it returns also picks the
// sink's own entry out of the engine list. A systemctl that cannot be run ends the on and off
// commands, but in a status query it only yields the word "unknown".
constexpr char kUnit[] = "zurocontrol-sink.service";

// A variable that is set but empty counts as unset.
std::string Systemctl() {
    const char* command = std::getenv("ZCCTL_SYSTEMCTL");
    return command && *command ? command : "systemctl";
}

// Runs `systemctl --user ARGS...`, its output captured; the exit status,
// or -1 (with `why`) when it cannot be run or a signal ended it.
int RunSystemctl(const std::vector<std::string>& args, std::string* out, std::string* why, bool quiet = false) {
    // ZCCTL_SYSTEMCTL's value goes in as one element, not split at spaces.
    std::vector<std::string> all = {Systemctl(), "--user"};
    all.insert(all.end(), args.begin(), args.end());
    try {
        const int rc = RunProgram(all, out, {"", quiet, ""});
        // `why` is filled only when the result is negative. A nonzero exit of systemctl itself
        // leaves it alone and is the caller's to judge.
        if (rc < 0) *why = all[0] + " ended by a signal";
        return rc;
    } catch (const Failure& failure) {
        *why = failure.what();
        return -1;
    }
}

// First word of `systemctl --user is-active|is-enabled UNIT`, or "unknown".
std::string UnitWord(const char* query) {
    std::string out, why;
    // systemctl exits nonzero for a unit that is inactive or disabled yet still prints the word,
    // so only a negative result counts as no answer.
    if (RunSystemctl({query, kUnit}, &out, &why, true) < 0) return "unknown";
    // Without a separator `end` is npos and the whole text is kept; "inactive\n" gives "inactive".
    const size_t end = out.find_first_of(" \n");
    out = out.substr(0, end);
    return out.empty() ? "unknown" : out;
}

// The sink's own status while its process lives.
std::optional<SinkStatus> ReadSink(std::string* why) {
    const std::string dir = RuntimeDirectory();
    if (dir.empty()) {
        *why = "XDG_RUNTIME_DIR is not set";
        return std::nullopt;
    }
    std::optional<std::string> text = ReadRuntimeFile(dir + "/sink.json", why);
    if (!text) return std::nullopt;
    std::optional<SinkStatus> status = ParseSinkStatus(*text, why);
    // A sink that was killed can leave its file behind, so the pid decides whether the content
    // still holds.
    if (status && !ProcessAlive(status->pid)) {
        *why = "its process is gone";
        return std::nullopt;
    }
    return status;
}

using Clock = std::chrono::steady_clock;

// Tests `done` before the clock, so it runs at least once even with a timeout of 0, and once more
// after a sleep that crosses the deadline. The wait can therefore overrun by one sleep and one
// call of `done`.
template <typename Done>
bool WaitFor(double seconds, Done done) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A device without a description is shown by its quoted name alone, otherwise as "description
// (name)".
std::string Device(const std::optional<SinkDevice>& d) {
    if (!d) return "no device";
    return d->description.empty() ? Quoted(d->name) : d->description + " (" + d->name + ")";
}

// Whether the program of the unit is installed: on PATH, as the unit's
// manager would find it.
bool SinkInstalled() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // At the last directory `end` is the string's size, so `start` becomes size + 1 and the loop
    // ends. "/usr/bin:/bin" (13 characters) gives the ranges 0-8 and 9-13, then start 14. Empty
    // elements are skipped.
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && access((dir + "/zurocontrol-sink").c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Being switched off is tested first, because it overrides whatever kind of filter the engine
// holds.
std::string Playing(const EngineState& e) {
    if (!e.enabled) return "switched off: passing the sound through";
    if (e.kind == "pass-through") return "passing the sound through";
    return e.what.empty() ? e.kind : e.what;
}

}  // namespace

int RunSinkOn(const Options& opts) {
    std::string out, why;
    // "enable --now" both starts the unit and has it start at later logins, which is why a failure
    // further down has to undo both.
    const int rc = RunSystemctl({"enable", "--now", kUnit}, &out, &why);
    if (rc < 0) throw Failure("sink on: " + why);
    if (rc != 0)
        throw Failure("sink on: " + Systemctl() + " --user enable --now " + kUnit + " failed (exit " +
                      std::to_string(rc) + "); is zurocontrol-sink installed? journalctl --user -u " + kUnit +
                      " says why");
    // Until the sink is there, or its unit has given up (a missing
    // convolver ends it for good).
    std::optional<SinkStatus> sink;
    // Any word but "failed" and "inactive" would do here: it keeps the wait going until systemctl
    // is first asked.
    std::string unit = "activating";
    int polls = 0;
    WaitFor(opts.timeout, [&] {
        sink = ReadSink(&why);
        if (sink && sink->exists) return true;
        // Each query starts a process, so only every tenth poll makes one, roughly every 200 ms at
        // 20 ms a poll. In between, the last word stands.
        if (++polls % 10 == 0) unit = UnitWord("is-active");
        return unit == "failed" || unit == "inactive";
    });
    // WaitFor's own result is not enough, since it is also true when the unit stopped; the sink's
    // status tells the two apart.
    if (!sink || !sink->exists) {
        // Not switched on, then: it is not left to fail at every login.
        std::string ignored;
        // The outcome is dropped so that the error thrown next is about the missing sink and not
        // about this cleanup.
        RunSystemctl({"disable", "--now", kUnit}, &ignored, &ignored, true);
        throw Failure("sink on: no ZuroControl sink appeared (" +
                      (unit == "failed" || unit == "inactive" ? "the unit stopped"
                                                              : "none within " +
                                                                    std::to_string(static_cast<int>(opts.timeout)) +
                                                                    " s") +
                      "); the unit is disabled again; journalctl --user -u " + kUnit + " says why");
    }
    if (opts.json)
        PrintJson(Json{{"on", true}, {"pid", sink->pid}, {"sink_id", sink->id}});
    else
        std::cout << "ZuroControl sink on (node " << sink->id << "), playing to " << Device(sink->output)
                  << "; new application streams go through it\n";
    return kExitOk;
}

int RunSinkOff(const Options& opts) {
    std::string why;
    // Read before the unit is stopped: the pid to wait for and the count of moved streams come
    // from the file of the live sink. No sink here is not an error, and the unit is disabled all
    // the same.
    std::optional<SinkStatus> sink = ReadSink(&why);
    std::string out;
    const int rc = RunSystemctl({"disable", "--now", kUnit}, &out, &why);
    if (rc < 0) throw Failure("sink off: " + why);
    if (rc != 0)
        throw Failure("sink off: " + Systemctl() + " --user disable --now " + kUnit + " failed (exit " +
                      std::to_string(rc) + ")");
    // The sink gives the streams it moved their targets back as it stops.
    if (sink && !WaitFor(opts.timeout, [&] { return !ProcessAlive(sink->pid); }))
        throw Failure("sink off: the sink (pid " + std::to_string(sink->pid) + ") is still running after " +
                      std::to_string(static_cast<int>(opts.timeout)) + " s");
    // `moved` is the count from before the stop, or 0 when no sink was running.
    if (opts.json)
        PrintJson(Json{{"on", false}, {"restored", sink ? sink->moved : 0}});
    else
        std::cout << "ZuroControl sink off"
                  << (sink ? "; " + std::to_string(sink->moved) + " application streams have their own targets back"
                           : std::string(" (it was not running)"))
                  << "\n";
    return kExitOk;
}

int RunSinkStatus(const Options& opts) {
    std::string why;
    std::optional<SinkStatus> sink = ReadSink(&why);
    std::vector<SkippedFile> skipped;
    std::vector<EngineState> engines = ReadEngines(RuntimeDirectory(), &skipped);
    // Points into `engines`, which must not change while `own` is in use. It stays null when no
    // sink runs or no engine reports the sink's pid.
    const EngineState* own = nullptr;
    for (const EngineState& e : engines)
        if (sink && e.pid == sink->pid) own = &e;
    const std::string active = UnitWord("is-active"), enabled = UnitWord("is-enabled");
    const bool carries = sink && !sink->streams.empty();

    // The keys are the same whether or not a sink runs; what is not known becomes null, an empty
    // text or an empty array, so a reader need not test for missing keys.
    if (opts.json) {
        Json devices = Json::array(), streams = Json::array(), list = Json::array();
        if (sink) {
            for (const SinkDevice& d : sink->devices) devices.push_back({{"name", d.name}, {"description", d.description}});
            for (const SinkStream& s : sink->streams)
                streams.push_back({{"id", s.id}, {"name", s.name}, {"application", s.application}});
        }
        for (const EngineState& e : engines) list.push_back(EngineJson(e));
        // Remains null when there is no sink or the sink has no output device.
        Json output = nullptr;
        if (sink && sink->output) output = {{"name", sink->output->name}, {"description", sink->output->description}};
        PrintJson(Json{{"installed", SinkInstalled()},
                       {"unit", {{"name", kUnit}, {"active", active}, {"enabled", enabled}}},
                       {"running", sink.has_value()},
                       {"pid", sink ? Json(sink->pid) : Json(nullptr)},
                       {"sink", {{"exists", sink && sink->exists},
                                 {"id", sink && sink->exists ? Json(sink->id) : Json(nullptr)},
                                 {"state", sink ? sink->state : "absent"}}},
                       {"carries_sound", carries},
                       {"streams", streams},
                       {"output", output},
                       {"default_device", sink ? sink->default_device : ""},
                       {"devices", devices},
                       {"rate", own ? Json(own->rate) : Json(nullptr)},
                       {"quantum", own ? Json(own->cycle) : Json(nullptr)},
                       {"latency", own ? Json(own->latency) : Json(nullptr)},
                       {"playing", own ? Json(Playing(*own)) : Json(nullptr)},
                       {"engines", list}});
        return kExitOk;
    }
    Table table({"unit", std::string(kUnit) + ": " + active + ", " + enabled +
                             (SinkInstalled() ? "" : " (zurocontrol-sink is not installed)")});
    // `why` is compared with the system's text for ENOENT, so a missing file reads as a plain "not
    // running", while a dead process or an unset XDG_RUNTIME_DIR is added in parentheses.
    if (!sink) {
        // No file is the usual way of saying so.
        table.Add({"sink", why == std::strerror(ENOENT) ? std::string("not running") : "not running (" + why + ")"});
    } else {
        // The process can be alive before its node exists, and the id is shown only once it does.
        table.Add({"sink", sink->exists ? "node " + std::to_string(sink->id) + ", " + sink->state : "not there yet"});
        table.Add({"sound", carries ? std::to_string(sink->streams.size()) + " application stream" +
                                          (sink->streams.size() == 1 ? "" : "s") + " through it"
                                    : "no application plays through it"});
        table.Add({"output", Device(sink->output)});
        // Rate, latency and what is playing come from the engine's file and not the sink's, so
        // these rows are left out until that engine is listed.
        if (own) {
            table.Add({"rate", std::to_string(own->rate) + " Hz, quantum " + std::to_string(own->cycle) + " frames"});
            table.Add({"latency", std::to_string(own->latency) + " frames"});
            table.Add({"playing", Playing(*own)});
            if (!own->refusal.empty()) table.Add({"refused", own->refusal});
        }
    }
    table.Add({"engines", std::to_string(engines.size()) + " running (zcctl engines)"});
    table.Print(std::cout);
    return kExitOk;
}

int RunEngines(const Options& opts) {
    // Files that could not be used are listed in the JSON form, each with its reason.
    std::vector<SkippedFile> skipped;
    std::vector<EngineState> engines = ReadEngines(RuntimeDirectory(), &skipped);
    if (opts.json) {
        Json list = Json::array(), left = Json::array();
        for (const EngineState& e : engines) list.push_back(EngineJson(e));
        for (const SkippedFile& s : skipped) left.push_back({{"file", s.file}, {"reason", s.reason}});
        PrintJson(Json{{"engines", list}, {"skipped", left}});
        return kExitOk;
    }
    // Finding no engine is a normal answer and still exits with success.
    if (engines.empty()) std::cout << "no engine is running\n";
    for (const EngineState& e : engines) {
        std::cout << "pid " << e.pid << " (" << (e.host.empty() ? "?" : e.host) << ") instance " << e.instance << ": "
                  << Playing(e) << "\n  " << e.rate << " Hz, quantum " << e.cycle << ", block " << e.block
                  << ", latency " << e.latency << " frames; " << e.late_cycles << " late cycles, " << e.nonfinite_blocks
                  << " non-finite blocks\n";
        if (!e.refusal.empty()) std::cout << "  last refused: " << e.refusal << "\n";
    }
    return kExitOk;
}

}  // namespace zcctl
