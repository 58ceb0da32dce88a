// SPDX-License-Identifier: MIT
// The exports as a client calls them: zurocontrol.h and the shared library,
// nothing internal, on a store of its own (ZC_REGISTRY_DIR in a fresh
// directory). Beside them, where the build has GLib and a session bus is
// there, the same figures for GSettings over dconf, and for the round trips
// and the walk the host's floor: SQLite and inotify alone, doing the least
// any store of this kind must (a commit, a wake, a read; one join). Calls
// are timed one by one; medians and 99th percentiles come out as counters,
// and every figure once more in a table at the end.
//
// scripts/bench-exports.sh builds it (Release) and runs it in a private
// D-Bus session with a private HOME:
//
//   zc_exports_bench [--benchmark_filter=...]
//
// The executable is also every other process of the figures: started with
// "--child" first, it is a watcher, the writer of the store-size figure or
// the process whose memory is measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if ZC_BENCH_DCONF
#include <gio/gio.h>
#include <glib-unix.h>
#endif

#include "sqlite_floor.h"
#include "support/package_builder.h"
#include "zurocontrol.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// ---- Time and figures ---------------------------------------------------------

uint64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

std::string Format(const char* format, double a, double b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The table printed at the end: one row per figure, ours beside dconf's
// and the host's floor, and, where a peer or floor was measured in the same
// run, ours as a ratio of it beside the ratio aimed at. A shared machine's
// microseconds move from day to day; the ratios much less.
enum Figure {
    kGet,
    kSetChanging,
    kSetUnchanged,
    kIsValid,
    kCallback1,
    kCallback8,
    kStoreFiles,
    kDelivery,
    kWalk,
    kStart,
    kRss
};
enum Column { kOurs, kDconf, kFloor };

struct Row {
    const char* figure;
    const char* target;
    Column peer = kOurs;  // what the ratio is of; kOurs: no ratio
    double goal = 0;      // the ratio aimed at, ours / peer at most
    std::string ours = "not run";
    std::string dconf = "-";
    std::string floor = "-";
    double median[3] = {0, 0, 0};  // by column, where measured
};

Row g_table[] = {
    {"FilterGetRoomID, median (p99)", "<= 0.5x dconf", kDconf, 0.5},
    {"FilterSetRoomID changing the filter, median (p99)", "<= 2x the bare commit", kFloor, 2.0},
    {"FilterSetEffectID answering 41, median (p99)", "<= 2x the bare commit", kFloor, 2.0},
    {"FilterIsValid, median (p99)", "-"},
    {"set -> change callback, 1 watcher, median / p99", "<= 1.1x the floor", kFloor, 1.1},
    {"set -> change callback, 8 watchers, slowest, median / p99", "<= 1.1x the floor", kFloor, 1.1},
    {"user store files after 100,000 FilterSetRoomID calls, 8 watchers", "<= 4 MiB"},
    {"16 MiB installed-filter delivery / raw inflate", "<= 1.10x"},
    {"10,000-entry catalogue walk (UninstallFiltersByClass, none removed)", "<= 1.5x the floor's join", kFloor, 1.5},
    {"ZCInitialise beside a 10,000-entry catalogue, median", "-"},
    {"RSS added by a started library after 10,000 calls", "<= 4 MB"},
};

// median: the figure the ratios are taken of, in the row's unit; 0 for none.
void Note(Figure figure, Column column, std::string text, double median = 0) {
    Row& row = g_table[figure];
    (column == kOurs ? row.ours : column == kDconf ? row.dconf : row.floor) = std::move(text);
    row.median[column] = median;
}

void PrintTable() {
    std::printf("\n| figure | ZuroControl | GSettings/dconf | host floor | ratio | target |\n"
                "|---|---|---|---|---|---|\n");
    for (const Row& row : g_table) {
        std::string ratio = "-";
        if (row.peer != kOurs && row.median[kOurs] > 0 && row.median[row.peer] > 0) {
            const double r = row.median[kOurs] / row.median[row.peer];
            ratio = Format("%.2fx", r) + (row.peer == kDconf ? " dconf" : " floor") + (r <= row.goal ? ", met" : ", not met");
        }
        std::printf("| %s | %s | %s | %s | %s | %s |\n", row.figure, row.ours.c_str(), row.dconf.c_str(),
                    row.floor.c_str(), ratio.c_str(), row.target);
    }
}

// Times each call by itself; a call that answers false ends the run.
std::vector<double> TimeEachCall(benchmark::State& state, const char* failure, const std::function<bool()>& call) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const uint64_t start = NowNs();
        const bool ok = call();
        const uint64_t end = NowNs();
        if (!ok) {
            state.SkipWithError(failure);
            break;
        }
        us.push_back(static_cast<double>(end - start) / 1000.0);
    }
    return us;
}

void ReportCalls(benchmark::State& state, const std::vector<double>& us, Figure figure, Column column) {
    if (us.empty()) return;
    const double median = Percentile(us, 0.5);
    const double p99 = Percentile(us, 0.99);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    Note(figure, column, Format("%.1f us (p99 %.1f)", median, p99), median);
}

// ---- Scratch space --------------------------------------------------------------

// A fresh directory with the store and an empty working directory (a start
// of the library installs the packages it finds in the current one).
class Scratch {
public:
    Scratch() {
        const fs::path base = fs::temp_directory_path();
        std::string pattern = (base / "zc-exports-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch directory");
        root_ = pattern;
        fs::create_directory(store());
        fs::create_directory(work());
        fs::create_directory(root_ / "packages");
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path root() const { return root_; }
    fs::path store() const { return root_ / "store"; }
    fs::path work() const { return root_ / "work"; }
    std::string Package(const std::string& name) const { return (root_ / "packages" / name).string(); }

    // ZC_REGISTRY_DIR for this process and its children, and the working
    // directory.
    void Enter() const {
        setenv("ZC_REGISTRY_DIR", store().c_str(), 1);
        if (chdir(work().c_str()) != 0) throw std::runtime_error("cannot enter the working directory");
    }

private:
    fs::path root_;
};

const Scratch* g_scratch = nullptr;
std::string g_self;  // this executable

// The user store's files (database, WAL, shared memory) together.
uint64_t UserStoreBytes(const fs::path& store, std::string* detail) {
    uint64_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code error;
        const uint64_t size = fs::file_size(store / (std::string("user.db") + suffix), error);
        if (error) continue;
        total += size;
        if (detail) *detail += std::string(*suffix ? suffix + 1 : "db") + " " + std::to_string(size) + " ";
    }
    return total;
}

// ---- Other processes ----------------------------------------------------------

// This executable again, with "--child" and args; its standard output read
// line by line. The destructor ends its input, which ends every child mode,
// and reaps it (SIGKILL after ten seconds).
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<std::string> text{g_self, "--child"};
        text.insert(text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& t : text) argv.push_back(t.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, g_self.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            close(in[1]);
            close(out[0]);
            return;
        }
        pid_ = pid;
        in_ = in[1];
        out_ = out[0];
    }
    ~Child() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            int status = 0;
            for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; ++waited) {
                if (waited == 10000) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line, or nothing after timeout_ms or at the end of its output.
    std::optional<std::string> ReadLine(int timeout_ms) {
        const uint64_t deadline = NowNs() + static_cast<uint64_t>(timeout_ms) * 1000000u;
        while (true) {
            if (const size_t newline = buffered_.find('\n'); newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            if (out_ < 0) return std::nullopt;
            const uint64_t now = NowNs();
            const int left = now >= deadline ? 0 : static_cast<int>((deadline - now + 999999) / 1000000);
            pollfd p{out_, POLLIN, 0};
            const int n = poll(&p, 1, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t got = read(out_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                close(out_);
                out_ = -1;
                continue;
            }
            buffered_.append(chunk, static_cast<size_t>(got));
        }
    }

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// Writes one line to standard output in one call, from any thread.
void Say(const std::string& line) {
    const std::string text = line + "\n";
    if (write(1, text.data(), text.size()) < 0) _exit(1);
}

// Until the parent ends our input.
void WaitForEndOfInput() {
    char byte;
    for (ssize_t n; (n = read(0, &byte, 1)) != 0;) {
        if (n < 0 && errno != EINTR) return;
    }
}

void OnChangeSay(uint32_t) { Say(std::to_string(NowNs())); }

void OnChangeQuiet(uint32_t) {}

// A second library user: started in the working directory, its change
// callback printing the time of each call ("say") or doing nothing.
int RunWatcher(const std::string& how) {
    if (ZCInitialise() != StatusOk) return 1;
    if (RegisterChangeCallback(how == "say" ? OnChangeSay : OnChangeQuiet, 0) != StatusOk) return 1;
    Say("ready");
    WaitForEndOfInput();
    ZCUninitialise();
    return 0;
}

// Spawns count watchers and waits until each has started.
std::vector<std::unique_ptr<Child>> StartWatchers(int count, const std::vector<std::string>& args) {
    std::vector<std::unique_ptr<Child>> watchers;
    for (int i = 0; i < count; ++i) watchers.push_back(std::make_unique<Child>(args));
    for (auto& w : watchers) {
        const std::optional<std::string> line = w->started() ? w->ReadLine(30000) : std::nullopt;
        if (line != "ready") return {};
    }
    return watchers;
}

// ---- Round trips: a write here, the change seen there ---------------------------

// Reads until every watcher has been quiet for 2 ms: the further callbacks
// of the last change do not count for the next.
void Settle(std::vector<std::unique_ptr<Child>>& watchers, const std::function<void()>& pump) {
    for (bool quiet = false; !quiet;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (pump) pump();
        quiet = true;
        for (auto& w : watchers)
            while (w->ReadLine(0)) quiet = false;
    }
}

struct RoundTrips {
    std::vector<double> slowest_us;  // per round, the last watcher to see it
    std::vector<double> every_us;    // every watcher of every round
    std::vector<double> set_us;      // the setter's own call, per round
    std::string error;
};

// Each round: the time, set(step), then the first callback time of every
// watcher. The first rounds only wait until every watcher sees changes.
// step counts every write, so that each writes another value than the last.
RoundTrips MeasureRoundTrips(std::vector<std::unique_ptr<Child>>& watchers, int rounds,
                             const std::function<bool(int)>& set, const std::function<void()>& pump) {
    RoundTrips result;
    constexpr int kWarmUp = 20;
    int step = 0;
    for (int warm = 0; warm < kWarmUp; ++step) {
        if (step == 500) {
            result.error = "the watchers do not see the changes";
            return result;
        }
        if (!set(step)) {
            result.error = "the write failed";
            return result;
        }
        bool all = true;
        for (auto& w : watchers) all = w->ReadLine(500).has_value() && all;
        warm = all ? warm + 1 : 0;
        Settle(watchers, pump);
    }
    for (int round = 0; round < rounds; ++round, ++step) {
        const uint64_t start = NowNs();
        if (!set(step)) {
            result.error = "the write failed";
            return result;
        }
        result.set_us.push_back(static_cast<double>(NowNs() - start) / 1000.0);
        double slowest = 0;
        for (auto& w : watchers) {
            const std::optional<std::string> line = w->ReadLine(5000);
            if (!line) {
                result.error = "a watcher saw no change in round " + std::to_string(round);
                return result;
            }
            const double us = static_cast<double>(static_cast<int64_t>(std::stoull(*line) - start)) / 1000.0;
            result.every_us.push_back(us);
            slowest = std::max(slowest, us);
        }
        result.slowest_us.push_back(slowest);
        Settle(watchers, pump);
    }
    return result;
}

void ReportRoundTrips(benchmark::State& state, const RoundTrips& trips, int watchers, Column column) {
    if (!trips.error.empty()) {
        state.SkipWithError(trips.error.c_str());
        return;
    }
    const double median = Percentile(trips.slowest_us, 0.5);
    const double p99 = Percentile(trips.slowest_us, 0.99);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["every_watcher_median_us"] = Percentile(trips.every_us, 0.5);
    state.counters["set_call_median_us"] = Percentile(trips.set_us, 0.5);
    state.counters["rounds"] = static_cast<double>(trips.slowest_us.size());
    Note(watchers == 1 ? kCallback1 : kCallback8, column, Format("%.0f / %.0f us", median, p99), median);
}

// ---- Our calls ------------------------------------------------------------------

void BM_FilterGetRoomID(benchmark::State& state) {
    int32_t room = 0;
    ReportCalls(state, TimeEachCall(state, "FilterGetRoomID failed", [&] { return FilterGetRoomID(&room) == StatusOk; }),
                kGet, kOurs);
}
BENCHMARK(BM_FilterGetRoomID);

bool Stored(int32_t status) { return status == StatusOk || status == StatusSelectionUnchanged; }

// A built-in selection in room 1: from here on the room decides the filter,
// so rooms 2, 1, 2, ... change it with every call.
bool SelectBuiltIn() { return Stored(FilterSetClass(ZC_FILTER_CLASS_BUILTIN)) && Stored(FilterSetRoomID(1)); }

bool SelectBuiltInOrSkip(benchmark::State& state) {
    if (SelectBuiltIn()) return true;
    state.SkipWithError("the built-in selection in room 1 could not be made");
    return false;
}

void BM_FilterSetRoomID_Changing(benchmark::State& state) {
    if (!SelectBuiltInOrSkip(state)) return;
    int32_t room = 1;
    const std::vector<double> us = TimeEachCall(state, "FilterSetRoomID did not change the filter", [&] {
        room = 3 - room;  // 1, 2, 1, ...: a new built-in filter every time
        return FilterSetRoomID(room) == StatusOk;
    });
    ReportCalls(state, us, kSetChanging, kOurs);
}
BENCHMARK(BM_FilterSetRoomID_Changing)->MinTime(1.0);

void BM_FilterSetEffectID_Unchanged(benchmark::State& state) {
    if (!SelectBuiltInOrSkip(state)) return;
    int32_t effect = 0;
    const std::vector<double> us = TimeEachCall(state, "FilterSetEffectID did not answer 41", [&] {
        effect ^= 1;  // a built-in filter does not depend on the effect
        return FilterSetEffectID(effect) == StatusSelectionUnchanged;
    });
    ReportCalls(state, us, kSetUnchanged, kOurs);
}
BENCHMARK(BM_FilterSetEffectID_Unchanged)->MinTime(1.0);

void BM_FilterIsValid(benchmark::State& state) {
    int32_t valid = 0;
    const std::vector<double> us = TimeEachCall(state, "FilterIsValid failed or said invalid", [&] {
        return FilterIsValid(&valid) == StatusOk && valid == 1;
    });
    ReportCalls(state, us, kIsValid, kOurs);
}
BENCHMARK(BM_FilterIsValid);

// From the start of FilterSetRoomID here to the change callback in each of
// range(0) other processes, over range(1) rounds.
void BM_SetToChangeCallback(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int rounds = static_cast<int>(state.range(1));
    if (!SelectBuiltInOrSkip(state)) return;
    for (auto _ : state) {
        auto watchers = StartWatchers(count, {"watch", "say"});
        if (watchers.empty()) {
            state.SkipWithError("the watchers did not start");
            return;
        }
        const RoundTrips trips = MeasureRoundTrips(
            watchers, rounds, [](int step) { return Stored(FilterSetRoomID(1 + step % 2)); }, nullptr);
        ReportRoundTrips(state, trips, count, kOurs);
    }
}
BENCHMARK(BM_SetToChangeCallback)->Args({1, 2000})->Args({8, 2000})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- The host's floor under the round trips -------------------------------------

// The least a store of this kind does to carry a change to another process:
// a SQLite commit, and a one-byte write that wakes the watchers' inotify
// sent before the commit, while a count in a shared mapping of the bell
// reads odd; in each watcher, once the count reads even, one SQLite read
// before it reports. The store's SQLite settings and the same rounds as
// ours; no library.
struct FloorFiles {
    std::string database;
    std::string bell;
};

FloorFiles TheFloorFiles() {
    const FloorFiles files{(g_scratch->root() / "floor.db").string(), (g_scratch->root() / "floor.bell").string()};
    const int fd = open(files.bell.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (ftruncate(fd, 2 * sizeof(uint64_t)) != 0) std::perror("floor bell");
        close(fd);
    }
    return files;
}

// The floor bell's count, mapped from fd; null when it cannot be.
std::atomic<uint64_t>* MapFloorCount(int fd, bool writable) {
    void* map = mmap(nullptr, sizeof(uint64_t), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    return map == MAP_FAILED ? nullptr : static_cast<std::atomic<uint64_t>*>(map);
}

// A floor watcher: prints the time of each wake, once it has read the row.
int RunFloorWatcher(const std::string& database, const std::string& bell) {
    SqliteFloor floor(database);
    const int inotify = inotify_init1(IN_CLOEXEC);
    if (inotify < 0 || inotify_add_watch(inotify, bell.c_str(), IN_MODIFY) < 0 || !floor.Read()) return 1;
    const int bell_fd = open(bell.c_str(), O_RDONLY | O_CLOEXEC);
    const std::atomic<uint64_t>* count = bell_fd >= 0 ? MapFloorCount(bell_fd, false) : nullptr;
    if (!count) return 1;
    Say("ready");
    pollfd fds[2] = {{inotify, POLLIN, 0}, {0, POLLIN, 0}};
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[1].revents) {
            char byte;
            if (read(0, &byte, 1) <= 0) break;
        }
        if (fds[0].revents & POLLIN) {
            alignas(inotify_event) char events[4096];
            if (read(inotify, events, sizeof events) <= 0) return 1;
            while (count->load(std::memory_order_acquire) & 1) sched_yield();
            if (!floor.Read()) return 1;
            Say(std::to_string(NowNs()));
        }
    }
    close(inotify);
    return 0;
}

void BM_Floor_SetToRead(benchmark::State& state) {
    const int watchers_count = static_cast<int>(state.range(0));
    const int rounds = static_cast<int>(state.range(1));
    const FloorFiles files = TheFloorFiles();
    SqliteFloor floor(files.database);
    const int bell = open(files.bell.c_str(), O_RDWR | O_CLOEXEC);
    std::atomic<uint64_t>* count = bell >= 0 ? MapFloorCount(bell, true) : nullptr;
    if (!count) {
        state.SkipWithError("cannot open the floor's bell");
        if (bell >= 0) close(bell);
        return;
    }
    for (auto _ : state) {
        auto watchers = StartWatchers(watchers_count, {"floor-watch", files.database, files.bell});
        if (watchers.empty()) {
            state.SkipWithError("the floor watchers did not start");
            break;
        }
        const RoundTrips trips = MeasureRoundTrips(
            watchers, rounds,
            [&](int) {
                const char ring = 1;
                bool announced = false;
                bool rung = false;
                const bool written = floor.Write([&] {
                    count->fetch_add(1, std::memory_order_acq_rel);
                    announced = true;
                    rung = pwrite(bell, &ring, 1, sizeof(uint64_t)) == 1;
                });
                if (announced) count->fetch_add(1, std::memory_order_acq_rel);
                return written && rung;
            },
            nullptr);
        ReportRoundTrips(state, trips, watchers_count, kFloor);
    }
    munmap(count, sizeof(uint64_t));
    close(bell);
}
BENCHMARK(BM_Floor_SetToRead)->Args({1, 2000})->Args({8, 2000})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The writer of the store-size figure, on a store of its own: watchers
// started, then FilterSetRoomID calls that change the filter (three values
// written each), the user store's files measured after some of them.
int RunStoreWriter(int writes, int watcher_count) {
    if (ZCInitialise() != StatusOk || !SelectBuiltIn()) return 1;
    const auto watchers = StartWatchers(watcher_count, {"watch", "quiet"});
    if (watchers.empty()) return 1;
    const fs::path store = std::getenv("ZC_REGISTRY_DIR");
    const uint64_t start = NowNs();
    for (int i = 1; i <= writes; ++i) {
        if (FilterSetRoomID(1 + i % 2) != StatusOk) return 1;
        if (i == 7000 || i == 30000 || i == writes) {
            std::string detail;
            const uint64_t bytes = UserStoreBytes(store, &detail);
            Say("after " + std::to_string(i) + " " + std::to_string(bytes) + " " +
                std::to_string(static_cast<double>(NowNs() - start) / 1e9) + " " + detail);
        }
    }
    ZCUninitialise();
    return 0;
}

void BM_UserStoreFiles(benchmark::State& state) {
    const int writes = static_cast<int>(state.range(0));
    const int watchers = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const Scratch own;  // a store of its own, also for the watchers
        own.Enter();
        Child writer({"store-writer", std::to_string(writes), std::to_string(watchers)});
        g_scratch->Enter();
        bool complete = false;
        while (const std::optional<std::string> line = writer.ReadLine(1800 * 1000)) {
            // "after <writes> <bytes> <seconds> db <n> wal <n> shm <n>"
            std::printf("  user store %s\n", line->c_str());
            unsigned long long n = 0, bytes = 0;
            if (std::sscanf(line->c_str(), "after %llu %llu", &n, &bytes) != 2) continue;
            const double mib = static_cast<double>(bytes) / (1 << 20);
            state.counters["MiB_after_" + std::to_string(n)] = mib;
            if (static_cast<int>(n) == writes) {
                complete = true;
                Note(kStoreFiles, kOurs, Format("%.2f MiB", mib));
            }
        }
        if (!complete) state.SkipWithError("the writer did not finish");
    }
}
BENCHMARK(BM_UserStoreFiles)->Args({100000, 8})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Filter taps with some noise: compressible, not trivially.
std::string FilterData(size_t size) {
    std::mt19937 random(7);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i % 251) ^ (random() % 4));
    return data;
}

// The member's bytes as they lie in the package: its raw deflate stream.
std::string StoredStream(const std::string& package, const char* member) {
    unzFile archive = unzOpen(package.c_str());
    unz_file_info64 info;
    int method = 0;
    std::string stream;
    if (archive && unzLocateFile(archive, member, 2) == UNZ_OK &&
        unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
        unzOpenCurrentFile2(archive, &method, nullptr, 1) == UNZ_OK) {
        stream.resize(info.compressed_size);
        if (unzReadCurrentFile(archive, stream.data(), static_cast<unsigned>(stream.size())) !=
            static_cast<int>(stream.size()))
            stream.clear();
        unzCloseCurrentFile(archive);
    }
    if (archive) unzClose(archive);
    return stream;
}

// What a delivery cannot do without: a buffer of the member's size and one
// inflate of its stream.
bool RawInflate(const std::string& stream, size_t size) {
    auto* out = static_cast<unsigned char*>(std::malloc(size));
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out;
    z.avail_out = static_cast<uInt>(size);
    const bool ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == size;
    inflateEnd(&z);
    benchmark::DoNotOptimize(out);
    std::free(out);
    return ok;
}

const std::string* g_expected = nullptr;  // what the load callback must receive
bool g_delivered_right = false;

int32_t OnLoad(int32_t source, const unsigned char* data, int32_t, int32_t) {
    const std::string& e = *g_expected;
    g_delivered_right = source == ZC_SOURCE_INSTALLED && data[0] == static_cast<unsigned char>(e.front()) &&
                        data[e.size() - 1] == static_cast<unsigned char>(e.back());
    return 0;
}

void BM_InstalledFilterDelivery(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string data = FilterData(size);
    const std::string package = g_scratch->Package("delivery.zcf");
    zc::test::WriteValidPackage(package,
                                {{"delivery.zuf",
                                  "{DE11FE00-0000-4000-8000-000000000001}\nFilterClass = 2\nSampleRate = 48000\n"
                                  "SpeakerModel = \"Delivery\"\nEffectID = 7\nFilePath = \"filter.bin\"\n"}},
                                {{"filter.bin", data, zc::test::Method::Deflated}});
    const std::string stream = StoredStream(package, "filter.bin");
    int32_t valid = 0;
    if (stream.empty() || InstallFilters(package.c_str(), "", 1) != StatusOk ||
        FilterSetClass(ZC_FILTER_CLASS_INSTALLED) == StatusRegistryError ||
        FilterSetSampleRate(48000) == StatusRegistryError || FilterSetSpkModel("Delivery") == StatusRegistryError ||
        !Stored(FilterSetEffectID(7)) || FilterIsValid(&valid) != StatusOk || valid != 1) {
        state.SkipWithError("the installed filter could not be selected");
        return;
    }
    // Our own watcher's change passes are over before there is an engine.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_expected = &data;
    THRegisterLoadFilter(OnLoad);
    std::vector<double> delivery_ms;
    std::vector<double> raw_ms;
    for (auto _ : state) {
        g_delivered_right = false;
        const uint64_t start = NowNs();
        if (THRequestCurrentFilter() != StatusOk || !g_delivered_right) {
            state.SkipWithError("the delivery failed");
            break;
        }
        const uint64_t middle = NowNs();
        if (!RawInflate(stream, size)) {
            state.SkipWithError("the raw inflate failed");
            break;
        }
        delivery_ms.push_back(static_cast<double>(middle - start) / 1e6);
        raw_ms.push_back(static_cast<double>(NowNs() - middle) / 1e6);
    }
    THRegisterLoadFilter(nullptr);
    SelectBuiltIn();
    UninstallFilters();
    if (delivery_ms.empty()) return;
    const double ratio = Percentile(delivery_ms, 0.5) / Percentile(raw_ms, 0.5);
    state.counters["delivery_ms"] = Percentile(delivery_ms, 0.5);
    state.counters["raw_inflate_ms"] = Percentile(raw_ms, 0.5);
    state.counters["ratio"] = ratio;
    state.counters["compressed"] = static_cast<double>(stream.size()) / static_cast<double>(size);
    Note(kDelivery, kOurs,
         Format("%.3fx (delivery %.1f ms", ratio, Percentile(delivery_ms, 0.5)) +
             Format(", raw inflate %.1f ms)", Percentile(raw_ms, 0.5)));
}
BENCHMARK(BM_InstalledFilterDelivery)->Arg(16 << 20)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// Fills the catalogue with entries entries of class 2 from one package;
// false when it could not be.
bool InstallCatalogue(benchmark::State& state, int entries) {
    std::string description;
    for (int i = 0; i < entries; ++i) {
        char section[160];
        std::snprintf(section, sizeof section,
                      "{%08X-0000-4000-8000-%012d}\nFilterClass = 2\nSampleRate = 44100\nSpeakerModel = \"Walk\"\n"
                      "EffectID = 0\nFilePath = \"f.bin\"\n",
                      static_cast<unsigned>(i) * 2654435761u, i);
        description += section;
    }
    const std::string package = g_scratch->Package("walk.zcf");
    zc::test::WriteValidPackage(package, {{"walk.zuf", description}}, {{"f.bin", "taps"}});
    const uint64_t start = NowNs();
    if (InstallFilters(package.c_str(), "", 1) != StatusOk) {
        state.SkipWithError("the catalogue could not be filled");
        return false;
    }
    state.counters["install_s"] = static_cast<double>(NowNs() - start) / 1e9;
    return true;
}

// UninstallFiltersByClass walks the whole catalogue: each entry is looked up
// by index, opened and its class read. With no entry of the class asked for,
// it removes nothing and the walk can be timed again and again.
void BM_CatalogueWalk(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    if (!InstallCatalogue(state, entries)) return;
    const std::vector<double> us = TimeEachCall(state, "UninstallFiltersByClass failed",
                                                [] { return UninstallFiltersByClass(3) == StatusOk; });
    UninstallFilters();
    if (us.empty()) return;
    state.counters["median_ms"] = Percentile(us, 0.5) / 1000;
    state.counters["per_entry_ns"] = Percentile(us, 0.5) * 1000 / entries;
    Note(kWalk, kOurs, Format("%.1f ms", Percentile(us, 0.5) / 1000), Percentile(us, 0.5));
}
BENCHMARK(BM_CatalogueWalk)->Arg(10000)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// A start of the library beside a full catalogue: every start audits every
// entry, reading where its package is and looking its member up there.
void BM_StartWithCatalogue(benchmark::State& state) {
    if (!InstallCatalogue(state, static_cast<int>(state.range(0)))) return;
    ZCUninitialise();
    std::vector<double> us;
    for (auto _ : state) {
        const uint64_t start = NowNs();
        const int32_t status = ZCInitialise();
        us.push_back(static_cast<double>(NowNs() - start) / 1000.0);
        if (status != StatusOk || ZCUninitialise() != StatusOk) {
            state.SkipWithError("ZCInitialise failed");
            break;
        }
    }
    ZCInitialise();
    UninstallFilters();
    if (us.empty()) return;
    state.counters["median_ms"] = Percentile(us, 0.5) / 1000;
    Note(kStart, kOurs, Format("%.1f ms", Percentile(us, 0.5) / 1000));
}
BENCHMARK(BM_StartWithCatalogue)->Arg(10000)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same walk's floor: every subkey's name, time and class-sized value
// from SQLite alone (sqlite_floor.h), as many subkeys with as many values
// (five) as the catalogue's entries.
void BM_Floor_Walk(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    SqliteWalkFloor floor((g_scratch->root() / "walk-floor.db").string(), entries, 5);
    const std::vector<double> us =
        TimeEachCall(state, "the floor's walk failed", [&] { return floor.Walk() == entries; });
    if (us.empty()) return;
    state.counters["median_ms"] = Percentile(us, 0.5) / 1000;
    Note(kWalk, kFloor, Format("%.1f ms", Percentile(us, 0.5) / 1000), Percentile(us, 0.5));
}
BENCHMARK(BM_Floor_Walk)->Arg(10000)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor under a setter: SQLite alone committing one changed row as the
// store commits (sqlite_floor.h: BEGIN IMMEDIATE, one UPDATE, COMMIT, WAL,
// synchronous NORMAL), with nothing to resolve, announce or ring.
void BM_Floor_Commit(benchmark::State& state) {
    SqliteFloor floor((g_scratch->root() / "commit-floor.db").string());
    const std::vector<double> us = TimeEachCall(state, "the floor's commit failed", [&] { return floor.Write(); });
    ReportCalls(state, us, kSetChanging, kFloor);
    if (!us.empty()) Note(kSetUnchanged, kFloor, g_table[kSetChanging].floor, Percentile(us, 0.5));
}
BENCHMARK(BM_Floor_Commit)->MinTime(1.0);

// Beside the bare commit, what the store's format makes of it
// (sqlite_floor.h): the median here and its share of a changing
// FilterSetRoomID's are in the counters.
void BM_Floor_StampedCommit(benchmark::State& state) {
    SqliteStampedFloor floor((g_scratch->root() / "stamped-floor.db").string());
    const std::vector<double> us =
        TimeEachCall(state, "the stamped floor's commit failed", [&] { return floor.Write(); });
    if (us.empty()) return;
    state.counters["median_us"] = Percentile(us, 0.5);
    state.counters["p99_us"] = Percentile(us, 0.99);
}
BENCHMARK(BM_Floor_StampedCommit)->MinTime(1.0);

// Resident memory of this process, in KiB.
double ResidentKiB() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
}

// A process of its own: its memory before the start, after it and after
// calls spread over the getters, the setters and the validity check.
int RunMemory(int calls) {
    const double before = ResidentKiB();
    if (ZCInitialise() != StatusOk || !SelectBuiltIn()) return 1;
    const double started = ResidentKiB();
    int32_t value = 0;
    for (int i = 0; i < calls; ++i) {
        switch (i % 4) {
            case 0: FilterGetRoomID(&value); break;
            case 1: FilterSetRoomID(1 + i / 4 % 2); break;
            case 2: FilterSetEffectID(i / 4 % 2); break;
            case 3: FilterIsValid(&value); break;
        }
    }
    Say("rss " + std::to_string(before) + " " + std::to_string(started) + " " + std::to_string(ResidentKiB()));
    ZCUninitialise();
    return 0;
}

void BM_ResidentMemory(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const Scratch own;
        own.Enter();
        Child child({"memory", std::to_string(calls)});
        g_scratch->Enter();
        double before = 0, started = 0, after = 0;
        const std::optional<std::string> line = child.ReadLine(600 * 1000);
        if (!line || std::sscanf(line->c_str(), "rss %lf %lf %lf", &before, &started, &after) != 3) {
            state.SkipWithError("the measured process failed");
            return;
        }
        state.counters["added_at_start_KiB"] = started - before;
        state.counters["added_after_calls_KiB"] = after - before;
        Note(kRss, kOurs, Format("%.2f MB (%.2f MB at the start)", (after - before) * 1024 / 1e6,
                                 (started - before) * 1024 / 1e6));
    }
}
BENCHMARK(BM_ResidentMemory)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- GSettings over dconf -------------------------------------------------------

#if ZC_BENCH_DCONF
constexpr char kSchemaId[] = "org.zurocontrol.bench";
constexpr char kSchema[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<schemalist>
  <schema id="org.zurocontrol.bench" path="/org/zurocontrol/bench/">
    <key name="room" type="i"><default>0</default></key>
  </schema>
</schemalist>
)";

// The schema compiled in schema_dir; null when it cannot be.
GSettings* OpenSettings(const std::string& schema_dir) {
    GError* error = nullptr;
    GSettingsSchemaSource* source =
        g_settings_schema_source_new_from_directory(schema_dir.c_str(), nullptr, FALSE, &error);
    if (!source) {
        g_clear_error(&error);
        return nullptr;
    }
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchemaId, FALSE);
    g_settings_schema_source_unref(source);
    if (!schema) return nullptr;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return settings;
}

// GSettings in this process, or why there is none.
struct Dconf {
    GSettings* settings = nullptr;
    std::string schema_dir;
    std::string missing;
};

const Dconf& TheDconf() {
    static const Dconf dconf = [] {
        Dconf d;
        // Without a bus address GLib would try to start one through X11.
        if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
            d.missing = "no session bus: run under dbus-run-session";
            return d;
        }
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            d.missing = std::string("no session bus: ") + error->message;
            g_clear_error(&error);
            return d;
        }
        g_object_unref(bus);
        d.schema_dir = (g_scratch->root() / "schemas").string();
        fs::create_directory(d.schema_dir);
        if (!g_file_set_contents((d.schema_dir + "/" + kSchemaId + ".gschema.xml").c_str(), kSchema, -1, nullptr)) {
            d.missing = "cannot write the schema";
            return d;
        }
        const char* compile[] = {"glib-compile-schemas", d.schema_dir.c_str(), nullptr};
        gint status = 0;
        if (!g_spawn_sync(nullptr, const_cast<char**>(compile), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                          nullptr, nullptr, &status, nullptr) ||
            !g_spawn_check_wait_status(status, nullptr) || !(d.settings = OpenSettings(d.schema_dir))) {
            d.missing = "cannot compile the schema with glib-compile-schemas";
            return d;
        }
        GObject* backend = nullptr;
        g_object_get(d.settings, "backend", &backend, nullptr);
        const std::string type = backend ? G_OBJECT_TYPE_NAME(backend) : "no backend";
        if (backend) g_object_unref(backend);
        if (type != "DConfSettingsBackend") {
            d.missing = "GSettings uses " + type + ", not dconf (install dconf-gsettings-backend)";
            g_clear_object(&d.settings);
        }
        return d;
    }();
    return dconf;
}

// Runs what is pending on this thread's main context: replies of dconf and
// our own "changed" signals.
void Pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

GSettings* DconfOrSkip(benchmark::State& state) {
    const Dconf& dconf = TheDconf();
    if (!dconf.settings) state.SkipWithError(dconf.missing.c_str());
    return dconf.settings;
}

void BM_Dconf_GetInt(benchmark::State& state) {
    GSettings* settings = DconfOrSkip(state);
    if (!settings) return;
    int value = 0;
    const std::vector<double> us = TimeEachCall(state, "", [&] {
        value += g_settings_get_int(settings, "room");
        return true;
    });
    benchmark::DoNotOptimize(value);
    ReportCalls(state, us, kGet, kDconf);
}
BENCHMARK(BM_Dconf_GetInt);

void BM_Dconf_SetAndSync(benchmark::State& state) {
    GSettings* settings = DconfOrSkip(state);
    if (!settings) return;
    int room = 1;
    const std::vector<double> us = TimeEachCall(state, "g_settings_set_int failed", [&] {
        room = 3 - room;
        const bool ok = g_settings_set_int(settings, "room", room);
        g_settings_sync();
        return ok;
    });
    Pump();
    ReportCalls(state, us, kSetChanging, kDconf);
}
BENCHMARK(BM_Dconf_SetAndSync)->MinTime(1.0);

void OnDconfChanged(GSettings*, const char*, gpointer) { Say(std::to_string(NowNs())); }

gboolean OnInput(gint fd, GIOCondition, gpointer loop) {
    char byte;
    if (read(fd, &byte, 1) > 0) return G_SOURCE_CONTINUE;
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// A GSettings client printing the time of every "changed" of the key.
int RunDconfWatcher(const std::string& schema_dir) {
    GSettings* settings = OpenSettings(schema_dir);
    if (!settings) return 1;
    g_signal_connect(settings, "changed::room", G_CALLBACK(OnDconfChanged), nullptr);
    g_settings_get_int(settings, "room");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnInput, loop);
    Say("ready");
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(settings);
    return 0;
}

void BM_Dconf_SetToChanged(benchmark::State& state) {
    GSettings* settings = DconfOrSkip(state);
    if (!settings) return;
    const int count = static_cast<int>(state.range(0));
    const int rounds = static_cast<int>(state.range(1));
    for (auto _ : state) {
        auto watchers = StartWatchers(count, {"dconf-watch", TheDconf().schema_dir});
        if (watchers.empty()) {
            state.SkipWithError("the watchers did not start");
            return;
        }
        const RoundTrips trips = MeasureRoundTrips(
            watchers, rounds,
            [settings](int step) { return g_settings_set_int(settings, "room", 1 + step % 2) != FALSE; }, Pump);
        ReportRoundTrips(state, trips, count, kDconf);
    }
}
BENCHMARK(BM_Dconf_SetToChanged)->Args({1, 2000})->Args({8, 2000})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
#endif  // ZC_BENCH_DCONF

int RunChild(const std::vector<std::string>& args) {
    const std::string& mode = args.at(0);
    if (mode == "watch") return RunWatcher(args.at(1));
    if (mode == "store-writer") return RunStoreWriter(std::stoi(args.at(1)), std::stoi(args.at(2)));
    if (mode == "memory") return RunMemory(std::stoi(args.at(1)));
    if (mode == "floor-watch") return RunFloorWatcher(args.at(1), args.at(2));
#if ZC_BENCH_DCONF
    if (mode == "dconf-watch") return RunDconfWatcher(args.at(1));
#endif
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    g_self.assign(self, static_cast<size_t>(length));
    // A child that goes early must not end us with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return RunChild({argv + 2, argv + argc});

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Scratch scratch;
    g_scratch = &scratch;
    scratch.Enter();
    if (const int32_t status = ZCInitialise(); status != StatusOk) {
        std::fprintf(stderr, "ZCInitialise: %d\n", status);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    ZCUninitialise();
    PrintTable();
    benchmark::Shutdown();
    return 0;
}
