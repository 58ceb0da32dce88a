// SPDX-License-Identifier: MIT
// zcctl watch and request: the change callback and the load callback, and
// what an engine would receive through the latter.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "commands.h"
#include "errors.h"
#include "files.h"
#include "output.h"
#include "package/package_reader.h"
#include "selection_view.h"
#include "session.h"
#include "sha256.h"
#include "zurocontrol.h"

namespace zcctl {

namespace {

// What one call of the load callback brought.
struct Delivery {
    int32_t source = 0;
    int32_t handle = 0;
    int32_t flags = 0;
    // Installed filters: where the bytes come from and what they are.
    std::string key, package, member;
    size_t length = 0;
    std::string sha256;
    bool matches_member = false;
    Bytes bytes;  // kept only when asked for (request --output)
    std::string note;
};

// Shared with the callbacks, which run on the library's watcher thread (and
// for request on the caller's), possibly two at once.
struct CallbackState {
    std::mutex mutex;
    bool json = false;
    bool keep_bytes = false;
    bool print_deliveries = true;
    // request: the delivery made on this thread is the answer; the watcher
    // may deliver on its own meanwhile, after a change.
    std::thread::id requester;
    std::optional<Delivery> last;
} g_state;

std::string Timestamp() {
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    struct tm local {};
    localtime_r(&seconds, &local);
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(millis), zone);
    return out;
}

// The installed filter behind a delivery of `length` bytes: the selection's
// key names the catalogue entry, whose package member the bytes are
// compared with.
Delivery DescribeInstalled(const unsigned char* data, size_t length, bool keep_bytes) {
    Delivery d;
    d.source = ZC_SOURCE_INSTALLED;
    d.length = length;
    d.sha256 = Sha256Hex(data, length);
    if (keep_bytes) d.bytes.assign(data, data + length);
    const ResolvedRecord record = ReadResolvedRecord();
    d.key = record.key;
    const std::optional<EntryFiles> files = ReadEntryFiles(record.key);
    if (!files) {
        d.note = "the selected catalogue entry is gone";
        return d;
    }
    d.package = files->package;
    d.member = files->member;
    zc::MemberBuffer copy;
    uint32_t member_length = 0;
    const int32_t status = zc::ExtractPackageMember(d.package.c_str(), d.member.c_str(), &copy, &member_length);
    if (status != StatusOk) {
        d.note = "the package member cannot be read now (" + DescribeStatus(status) + ")";
        return d;
    }
    d.matches_member = member_length == length && (length == 0 || std::memcmp(data, copy.get(), length) == 0);
    if (!d.matches_member) d.note = "the bytes differ from the package member on disk now";
    return d;
}

std::string ShowDelivery(const Delivery& d) {
    if (d.source == ZC_SOURCE_BUILTIN) return "built-in filter " + std::to_string(d.handle);
    if (d.source != ZC_SOURCE_INSTALLED) return "filter of unknown source " + std::to_string(d.source);
    std::string out = "installed filter " + d.key;
    out += ": " + std::to_string(d.length) + " bytes, sha256 " + d.sha256;
    if (!d.member.empty()) out += " (member " + Quoted(d.member) + " of " + d.package + ")";
    if (!d.note.empty()) out += "; " + d.note;
    return out;
}

Json JsonDelivery(const Delivery& d) {
    if (d.source == ZC_SOURCE_BUILTIN) return Json{{"source", "builtin"}, {"handle", d.handle}, {"flags", d.flags}};
    Json j{{"source", d.source == ZC_SOURCE_INSTALLED ? Json("installed") : Json(d.source)},
           {"key", d.key},
           {"package", d.package},
           {"member", d.member},
           {"bytes", d.length},
           {"sha256", d.sha256},
           {"matches_member", d.matches_member},
           {"flags", d.flags}};
    if (!d.note.empty()) j["note"] = d.note;
    return j;
}

// A line on stdout from a callback thread; a closed stdout ends watch as
// SIGTERM would (the main thread waits for that signal).
void EmitLine(const std::string& line) {
    std::cout << line << "\n" << std::flush;
    if (!std::cout) ::kill(::getpid(), SIGTERM);
}

void Emit(const char* event, const std::string& text, Json json) {
    const std::string time = Timestamp();
    if (g_state.json) {
        Json line{{"time", time}, {"event", event}};
        for (auto& [k, v] : json.items()) line[k] = v;
        EmitLine(JsonLine(line));
    } else {
        EmitLine(time + " " + event + " " + text);
    }
}

extern "C" {

static int32_t ZC_CALL OnLoadFilter(int32_t source, const unsigned char* data, size_t length, int32_t handle,
                                    int32_t flags) {
    try {
        Delivery d;
        if (source == ZC_SOURCE_INSTALLED && data) {
            d = DescribeInstalled(data, length, g_state.keep_bytes);
        } else {
            d.source = source;
            d.handle = handle;
        }
        d.flags = flags;
        std::lock_guard lock(g_state.mutex);
        if (g_state.print_deliveries) Emit("load", ShowDelivery(d), JsonDelivery(d));
        if (std::this_thread::get_id() == g_state.requester) g_state.last = std::move(d);
        return 0;
    } catch (...) {
        return 1;  // nothing may cross back into the library
    }
}

static void ZC_CALL OnChange(uint32_t) {
    try {
        const StoredSelection selection = ReadStoredSelection();
        const DesignatedFilter filter = ReadDesignatedFilter();
        std::lock_guard lock(g_state.mutex);
        Emit("change", ShowStoredSelection(selection) + " filter: " + ShowFilter(filter),
             Json{{"selection", JsonStoredSelection(selection)}, {"filter", JsonFilter(filter)}});
    } catch (...) {
    }
}

}  // extern "C"

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "signal"; }

}  // namespace

int RunWatch(const Options& opts) {
    g_state.json = opts.json;
    // The signals are taken by sigwait below, never by a handler; blocked
    // before the start, so the library's threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    LibrarySession library(opts.scan);
    CheckStatus("registering the change callback", RegisterChangeCallback(OnChange, 0));
    if (opts.deliver) CheckStatus("registering the load callback", THRegisterLoadFilterEx(OnLoadFilter));
    {
        std::lock_guard lock(g_state.mutex);
        Emit("watching",
             std::string("HKEY_CURRENT_USER\\") + kSelectionKeyPath + (opts.deliver ? " with deliveries" : "") +
                 " (Ctrl-C to stop)",
             Json{{"deliver", opts.deliver}});
    }

    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    library.Stop();
    {
        std::lock_guard lock(g_state.mutex);
        Emit("stopped", std::string("on ") + SignalName(signal), Json{{"signal", SignalName(signal)}});
    }
    return kExitOk;
}

int RunRequest(const Options& opts) {
    const std::string output = AbsolutePath(opts.output_file);
    g_state.json = opts.json;
    g_state.keep_bytes = !output.empty();
    g_state.print_deliveries = false;
    g_state.requester = std::this_thread::get_id();

    LibrarySession library(opts.scan);
    CheckStatus("registering the load callback", THRegisterLoadFilterEx(OnLoadFilter));
    const int32_t status = THRequestCurrentFilter();
    const DesignatedFilter filter = status == StatusOk ? DesignatedFilter{} : ReadDesignatedFilter();
    library.Stop();

    if (status != StatusOk) {
        std::string context = "request";
        if (filter.kind == DesignatedFilter::None) context += " (no filter is selected)";
        FailStatus(context, status);
    }
    std::optional<Delivery> delivered;
    {
        std::lock_guard lock(g_state.mutex);
        delivered = std::move(g_state.last);
    }
    if (!delivered) throw Failure("request: the library reported a delivery, but the load callback was not called");

    if (opts.json)
        PrintJson(JsonDelivery(*delivered));
    else
        std::cout << ShowDelivery(*delivered) << "\n";

    if (output.empty()) return kExitOk;
    if (delivered->source != ZC_SOURCE_INSTALLED)
        throw Failure("request: the current filter is " + ShowDelivery(*delivered) + ", which has no bytes; " + output +
                      " not written");
    ReplacementFile file(output);
    file.Write(delivered->bytes.data(), delivered->bytes.size());
    file.Commit();
    if (!opts.json) std::cout << "wrote " << delivered->length << " bytes to " << output << "\n";
    return kExitOk;
}

}  // namespace zcctl
