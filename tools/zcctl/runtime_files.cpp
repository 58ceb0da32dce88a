// SPDX-License-Identifier: MIT
#include "runtime_files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace zcctl {

namespace {

using Json = nlohmann::json;
// In bytes. The message in Text spells the number out, so the two change together.
constexpr size_t kMaxText = 1024;

// Owns a descriptor, so that each early return in ReadRuntimeFile closes it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Field readers: false (with `why`) when the field is missing or not of
// its type and range.
bool Integer(const Json& doc, const char* key, int64_t low, int64_t high, int64_t* out, std::string* why) {
    // The bounds are inclusive, and *out is written only on success. A number such as 5.0 is a
    // float to the parser and is refused. high must not be negative, since it is cast to unsigned
    // below.
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) {
        *why = std::string("\"") + key + "\" is not an integer";
        return false;
    }
    // An unsigned above INT64_MAX is out of range, not negative.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(high)) {
        *why = std::string("\"") + key + "\" is out of range";
        return false;
    }
    // An unsigned value is at most high by now, so this conversion cannot wrap. Without the test
    // above, 18446744073709551615 would turn into -1, which the range for "effect" accepts.
    const int64_t v = it->get<int64_t>();
    if (v < low || v > high) {
        *why = std::string("\"") + key + "\" is out of range";
        return false;
    }
    *out = v;
    return true;
}

// Takes the whole uint64_t range, which Integer cannot because its bounds are signed. The parser
// stores non-negative numbers as unsigned, so the signed test is there to refuse negative ones.
bool Count(const Json& doc, const char* key, uint64_t* out, std::string* why) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) {
        *why = std::string("\"") + key + "\" is not a count";
        return false;
    }
    *out = it->get<uint64_t>();
    return true;
}

// A JSON null counts as missing. An optional field that is missing succeeds and leaves *out as it
// was, so the struct's default stands; a field that is present must still be a short enough
// string.
bool Text(const Json& doc, const char* key, bool required, std::string* out, std::string* why) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) {
        if (!required) return true;
        *why = std::string("\"") + key + "\" is missing";
        return false;
    }
    if (!it->is_string() || it->get_ref<const std::string&>().size() > kMaxText) {
        *why = std::string("\"") + key + "\" is not a text of at most 1024 bytes";
        return false;
    }
    *out = it->get<std::string>();
    return true;
}

// "engine-<pid>-<n>.json" -> pid, n.
bool EngineFileName(std::string_view file, int64_t* pid, int64_t* instance) {
    // The length test demands at least one character between prefix and suffix, which also keeps
    // the size subtraction below from wrapping. "engine-12-3.json" leaves "12-3", split at the
    // first dash into pid 12 and instance 3.
    constexpr std::string_view prefix = "engine-", suffix = ".json";
    if (file.size() <= prefix.size() + suffix.size() || file.substr(0, prefix.size()) != prefix ||
        file.substr(file.size() - suffix.size()) != suffix)
        return false;
    std::string_view middle = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    const size_t dash = middle.find('-');
    if (dash == std::string_view::npos) return false;
    // Nine digits at most always fit, so strtoll cannot overflow, and the digits-only test rules
    // out signs and spaces. A second dash ends up in the instance part and fails here: "12-3-4"
    // gives "12" and "3-4". Instance 0 is accepted, pid 0 is not.
    auto number = [](std::string_view digits, int64_t* out) {
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        *out = std::strtoll(std::string(digits).c_str(), nullptr, 10);
        return true;
    };
    return number(middle.substr(0, dash), pid) && number(middle.substr(dash + 1), instance) && *pid > 0;
}

}  // namespace

std::string RuntimeDirectory() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    // The empty result makes ReadEngines return no engines instead of searching a relative path.
    if (run == nullptr || *run != '/') return {};
    return std::string(run) + "/zurocontrol";
}

std::optional<std::string> ReadRuntimeFile(const std::string& path, std::string* why) {
    Fd file;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
    // matters for a FIFO, whose open would otherwise wait for a writer before the file type could
    // be tested.
    file.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    // Type and owner are asked of the open descriptor, not the path, so they describe the very
    // file that is read even if another is renamed over it meanwhile.
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return std::nullopt;
    }
    if (st.st_uid != getuid()) {
        *why = "owned by another user";
        return std::nullopt;
    }
    // One byte more than allowed tells a file at the limit from a longer one: 65536 bytes pass,
    // 65537 fill the buffer and are refused. The size is thus judged by what was read, not by what
    // fstat claims.
    std::string text(kMaxRuntimeFile + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(file.fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxRuntimeFile) {
        *why = "longer than 64 KiB";
        return std::nullopt;
    }
    text.resize(got);
    return text;
}

bool ProcessAlive(int64_t pid) {
    // kill gives zero and negative ids a meaning of their own, such as process groups, and a value
    // beyond pid_t would be changed by the cast into some other id.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    // Signal 0 delivers nothing and only tests for the process. EPERM means that it exists but may
    // not be signalled by us.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<EngineState> ParseEngineState(std::string_view text, std::string_view file, std::string* why) {
    EngineState s;
    why->clear();
    s.file = std::string(file);
    int64_t file_pid = 0, file_instance = 0;
    if (!EngineFileName(file, &file_pid, &file_instance)) {
        *why = "not named engine-<pid>-<n>.json";
        return std::nullopt;
    }
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so fails the next test.
    const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_object()) {
        *why = "not a JSON object";
        return std::nullopt;
    }
    constexpr int64_t kMaxFrames = 1 << 24;
    // The chain stops at the first bad field, so why names that one. Only "host" may be absent
    // here.
    if (!Integer(doc, "pid", 1, std::numeric_limits<int32_t>::max(), &s.pid, why) ||
        !Integer(doc, "instance", 0, std::numeric_limits<int32_t>::max(), &s.instance, why) ||
        !Text(doc, "host", false, &s.host, why) || !Integer(doc, "rate", 1, 1536000, &s.rate, why) ||
        !Integer(doc, "block", 0, kMaxFrames, &s.block, why) || !Integer(doc, "cycle", 0, kMaxFrames, &s.cycle, why) ||
        !Integer(doc, "latency", 0, kMaxFrames, &s.latency, why) || !Count(doc, "late_cycles", &s.late_cycles, why) ||
        !Count(doc, "nonfinite_blocks", &s.nonfinite_blocks, why) ||
        !Integer(doc, "updated", 0, std::numeric_limits<int64_t>::max(), &s.updated, why))
        return std::nullopt;
    // Ties the contents to the name, so a state copied under another engine's name is refused.
    // ReadEngines later tests this same pid for life.
    if (s.pid != file_pid || s.instance != file_instance) {
        *why = "its pid or instance is not its file name's";
        return std::nullopt;
    }
    // When absent, enabled keeps its default of true; a null is not taken as absent here.
    auto enabled = doc.find("enabled");
    if (enabled != doc.end()) {
        if (!enabled->is_boolean()) {
            *why = "\"enabled\" is not true or false";
            return std::nullopt;
        }
        s.enabled = enabled->get<bool>();
    }
    auto playing = doc.find("playing");
    if (playing == doc.end() || !playing->is_object()) {
        *why = "\"playing\" is not an object";
        return std::nullopt;
    }
    if (!Text(*playing, "kind", true, &s.kind, why)) return std::nullopt;
    // The kind decides which fields are read. "built-in" must have a handle; for "installed" both
    // speaker and effect may be missing, and effect may be negative. Fields belonging to another
    // kind are ignored and keep their defaults.
    if (s.kind == "built-in") {
        if (!Integer(*playing, "handle", 0, std::numeric_limits<int32_t>::max(), &s.handle, why)) return std::nullopt;
    } else if (s.kind == "installed") {
        if (!Text(*playing, "speaker", false, &s.speaker, why) ||
            (playing->contains("effect") &&
             !Integer(*playing, "effect", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                      &s.effect, why)))
            return std::nullopt;
    } else if (s.kind != "pass-through") {
        *why = "\"playing\" is of no kind known";
        return std::nullopt;
    }
    if (!Text(*playing, "what", false, &s.what, why)) return std::nullopt;
    auto refusal = doc.find("refusal");
    if (refusal != doc.end() && !refusal->is_null()) {
        if (!refusal->is_object() || !Text(*refusal, "reason", true, &s.refusal, why) ||
            !Integer(*refusal, "at", 0, std::numeric_limits<int64_t>::max(), &s.refusal_at, why)) {
            // Text and Integer have already given their reason when they failed. why is still
            // empty only when refusal was not an object, which is why it is cleared at the start.
            if (why->empty()) *why = "\"refusal\" is not an object";
            return std::nullopt;
        }
    }
    return s;
}

// Writes handle, speaker and effect only for the kind they belong to, so a reader of the output
// never meets the default handle of -1 on a pass-through engine.
nlohmann::ordered_json EngineJson(const EngineState& s) {
    nlohmann::ordered_json playing = {{"kind", s.kind}, {"what", s.what}};
    if (s.kind == "built-in") playing["handle"] = s.handle;
    if (s.kind == "installed") {
        playing["speaker"] = s.speaker;
        playing["effect"] = s.effect;
    }
    // Stays a JSON null unless there is a reason text; an empty reason therefore comes out as no
    // refusal, and its time is dropped.
    nlohmann::ordered_json refusal = nullptr;
    if (!s.refusal.empty()) refusal = {{"reason", s.refusal}, {"at", s.refusal_at}};
    return {{"file", s.file},       {"pid", s.pid},
            {"instance", s.instance}, {"host", s.host},
            {"rate", s.rate},       {"block", s.block},
            {"cycle", s.cycle},     {"latency", s.latency},
            {"enabled", s.enabled}, {"playing", playing},
            {"refusal", refusal},   {"late_cycles", s.late_cycles},
            {"nonfinite_blocks", s.nonfinite_blocks}, {"updated", s.updated}};
}

std::optional<SinkStatus> ParseSinkStatus(std::string_view text, std::string* why) {
    SinkStatus s;
    why->clear();
    const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_object()) {
        *why = "not a JSON object";
        return std::nullopt;
    }
    if (!Integer(doc, "pid", 1, std::numeric_limits<int32_t>::max(), &s.pid, why)) return std::nullopt;
    auto sink = doc.find("sink");
    if (sink == doc.end() || !sink->is_object() || !sink->contains("exists") || !(*sink)["exists"].is_boolean()) {
        *why = "\"sink\" is not an object saying whether it exists";
        return std::nullopt;
    }
    s.exists = (*sink)["exists"].get<bool>();
    // An id is demanded only of a sink that exists; otherwise it is not looked at and stays -1.
    if (s.exists && !Integer(*sink, "id", 0, std::numeric_limits<uint32_t>::max(), &s.id, why)) return std::nullopt;
    if (!Text(*sink, "state", false, &s.state, why) || !Text(doc, "default_device", false, &s.default_device, why))
        return std::nullopt;
    // Leaves why empty when d is no object at all, so callers add their own message in that case.
    auto device = [&](const Json& d, SinkDevice* out) {
        return d.is_object() && Text(d, "name", true, &out->name, why) &&
               Text(d, "description", false, &out->description, why);
    };
    auto output = doc.find("output");
    if (output != doc.end() && !output->is_null()) {
        SinkDevice d;
        if (!device(*output, &d)) {
            if (why->empty()) *why = "\"output\" is not a device";
            return std::nullopt;
        }
        s.output = d;
    }
    // A list of at most 256 objects, each read by `one`; absent is empty.
    constexpr size_t kMaxItems = 256;
    // Stops at the first item that one refuses. Items before it have already been added to s,
    // which does no harm since a failed list discards the whole status.
    auto list = [&](const char* key, auto one) {
        auto it = doc.find(key);
        if (it == doc.end()) return true;
        if (!it->is_array() || it->size() > kMaxItems) {
            *why = std::string("\"") + key + "\" is not a list of at most 256";
            return false;
        }
        for (const Json& item : *it)
            if (!one(item)) {
                if (why->empty()) *why = std::string("an item of \"") + key + "\" is not what it should be";
                return false;
            }
        return true;
    };
    const bool lists =
        list("devices",
             [&](const Json& d) {
                 SinkDevice one;
                 if (!device(d, &one)) return false;
                 s.devices.push_back(one);
                 return true;
             }) &&
        list("streams",
             [&](const Json& st) {
                 SinkStream one;
                 if (!st.is_object() || !Integer(st, "id", 0, std::numeric_limits<uint32_t>::max(), &one.id, why) ||
                     !Text(st, "name", false, &one.name, why) || !Text(st, "application", false, &one.application, why))
                     return false;
                 s.streams.push_back(one);
                 return true;
             }) &&
        list("moved", [&](const Json& id) {
            // The ids are checked but not kept, only counted: [40, 41] gives 2.
            if (!id.is_number_unsigned() || id.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return false;
            ++s.moved;
            return true;
        });
    if (!lists) return std::nullopt;
    return s;
}

std::vector<EngineState> ReadEngines(const std::string& directory, std::vector<SkippedFile>* skipped) {
    std::vector<EngineState> engines;
    if (directory.empty()) return engines;
    DIR* dir = opendir(directory.c_str());
    // A directory that cannot be opened, for instance because nothing has created it yet, counts
    // as no engines and is not reported.
    if (!dir) return engines;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // A looser test than EngineFileName on purpose of reporting: "engine-x.json" gets through,
        // is refused by ParseEngineState and lands in skipped with a reason, while names like
        // "sink.json" are passed over silently.
        if (name.rfind("engine-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
            names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the order of skipped repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string why;
        std::optional<std::string> text = ReadRuntimeFile(directory + "/" + name, &why);
        std::optional<EngineState> state;
        if (text) state = ParseEngineState(*text, name, &why);
        // Comes after parsing because the pid is taken from the state. A well-formed file left
        // behind by an ended process is turned into a skipped one here.
        if (state && !ProcessAlive(state->pid)) {
            state.reset();
            why = "its process is gone";
        }
        if (state)
            engines.push_back(std::move(*state));
        else if (skipped)
            skipped->push_back({name, why});
    }
    // Name order is not number order: "engine-1000-0.json" sorts before "engine-99-0.json", while
    // here pid 99 comes first. Instances of one process follow each other by number.
    std::sort(engines.begin(), engines.end(), [](const EngineState& a, const EngineState& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.instance < b.instance;
    });
    return engines;
}

}  // namespace zcctl
