// SPDX-License-Identifier: MIT
#include "link/status_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zc::engine {

namespace {

// Atomic because LibraryLink::Attach constructs the StatusFile before it takes the endpoints'
// lock, so two instances may draw numbers at once.
std::atomic<unsigned> g_next_instance{0};

// JSON text: quotes, backslashes and control bytes escaped; other bytes as
// they are (the readers take the text as UTF-8 and replace what is not).
std::string Quote(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control bytes.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The program the instance runs in, as the kernel names it.
std::string HostName() {
    // Stays empty when the kernel's file cannot be opened or read.
    std::string name;
    if (FILE* f = std::fopen("/proc/self/comm", "re")) {
        char buffer[64] = {};
        if (std::fgets(buffer, sizeof buffer, f)) name = buffer;
        std::fclose(f);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

// The steady clock, because only differences are taken and a change of the wall clock must not
// stretch or cut the one-second wait.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Takes copies, evens out the two counters and compares the rest, so a field added to EngineReport
// counts as a real change unless it is evened out here too.
bool SameButCounters(EngineReport a, EngineReport b) {
    a.late_cycles = b.late_cycles;
    a.nonfinite_blocks = b.nonfinite_blocks;
    return a == b;
}

}  // namespace

std::string RenderEngineReport(const EngineReport& r, long pid, unsigned instance, const std::string& host,
                               int64_t updated) {
    std::string playing = "{\"kind\": " + Quote(r.kind) + ", \"what\": " + Quote(r.what);
    // The handle, or the speaker and effect, appear only for the kind they belong to; pass-through
    // has neither.
    if (r.kind == "built-in") playing += ", \"handle\": " + std::to_string(r.handle);
    if (r.kind == "installed") playing += ", \"speaker\": " + Quote(r.speaker) + ", \"effect\": " + std::to_string(r.effect);
    playing += "}";
    const std::string refusal = r.refusal.empty() ? "null"
                                                  : "{\"reason\": " + Quote(r.refusal) + ", \"at\": " +
                                                        std::to_string(r.refusal_at) + "}";
    return "{\"pid\": " + std::to_string(pid) + ", \"instance\": " + std::to_string(instance) +
           ", \"host\": " + Quote(host) + ",\n \"rate\": " + std::to_string(r.rate) +
           ", \"block\": " + std::to_string(r.block) + ", \"cycle\": " + std::to_string(r.cycle) +
           ", \"latency\": " + std::to_string(r.latency) + ", \"enabled\": " + (r.enabled ? "true" : "false") +
           ",\n \"playing\": " + playing + ",\n \"refusal\": " + refusal +
           ",\n \"late_cycles\": " + std::to_string(r.late_cycles) +
           ", \"nonfinite_blocks\": " + std::to_string(r.nonfinite_blocks) + ", \"updated\": " + std::to_string(updated) +
           "}\n";
}

std::string StatusFile::DefaultDirectory() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    // An unset or relative path gives the empty string, which the constructor takes as no file.
    if (run == nullptr || *run != '/') return {};
    return std::string(run) + "/zurocontrol";
}

StatusFile::StatusFile(std::string directory) : instance_(g_next_instance.fetch_add(1)), host_(HostName()) {
    if (directory.empty()) return;
    // Creates only the last directory of the path; one that already exists will do. On any other
    // error path_ stays empty, and Publish then does nothing and returns true.
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return;
    path_ = directory + "/engine-" + std::to_string(static_cast<long>(getpid())) + "-" + std::to_string(instance_) +
            ".json";
}

StatusFile::~StatusFile() {
    if (!path_.empty()) unlink(path_.c_str());
}

bool StatusFile::Publish(const EngineReport& report) {
    if (path_.empty()) return true;
    if (written_ && report == last_) return true;
    // A skipped write leaves last_ as it was, so the difference is still seen later: a counter
    // that moves 300 ms after a write is written by the first call at least 1000 ms after it.
    if (written_ && SameButCounters(report, last_) && NowMs() - last_write_ms_ < 1000) return true;

    const std::string text = RenderEngineReport(report, static_cast<long>(getpid()), instance_, host_,
                                                static_cast<int64_t>(std::time(nullptr)));
    // In the same directory as the target, so that rename can replace it in one step and a reader
    // sees the old text or the new, never half of one.
    const std::string temporary = path_ + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0;
    // write may take only part of the text, so the loop goes on from `done`. An interrupted call
    // is repeated; any other error, or zero bytes written, ends it as a failure.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // Closed even after a failed write, and an error from close counts too, so doubtful text is
    // not renamed into place.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok) ok = rename(temporary.c_str(), path_.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    // Recorded only after the rename: after a failure the next call still finds a difference and
    // writes again.
    written_ = true;
    last_ = report;
    last_write_ms_ = NowMs();
    return true;
}

}  // namespace zc::engine
