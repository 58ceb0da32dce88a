// SPDX-License-Identifier: MIT
// Many library users at once: processes with several threads each mix the
// selection getters and setters, the validity check, installs, uninstalls
// and delivery requests for a bounded time. Then:
// - every status returned is one the status tables allow for its export,
//   and one this healthy setup can produce;
// - the store passes SQLite's integrity check, holds only whole catalogue
//   entries and a consistent selection, and nothing beside the two keys;
// - after one last write, every process's watcher runs a change pass that
//   delivers it, and every process then reads the final selection.
// ZC_STRESS_SECONDS, ZC_STRESS_PROCESSES and ZC_STRESS_THREADS size it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/catalogue_dump.h"
#include "catalogue/catalogue_store.h"
#include "reliability.h"
#include "selection/selection_store.h"
#include "support/library.h"
#include "support/package_builder.h"
#include "support/registry_util.h"
#include "support/store.h"
#include "zurocontrol.h"

namespace zc::test::reliability {
namespace {

// Runs helper processes in two registered roles and steers them with one-line commands, which they
// answer with one-line reports. In the stress role, worker threads count the statuses they get
// while the library's callbacks note in one shared global what was delivered; the helper's main
// thread waits for commands and later turns both into reports. The test process merges those
// reports, makes a last write of its own, and compares each helper's view with what it read
// itself. The order ready, go, stop, view, quit is fixed on both sides, and a helper that gets
// another command exits with code 3. The store is inspected only after the helpers have exited.
constexpr int kEntriesPerPackage = 10;
// Each data file starts with these seven characters, and OnLoad looks for them to tell that the
// delivered bytes came from a package.
constexpr char kDataHeader[] = "ZCDATA:";
// Indexed by package number as well as by the setters' random pick, so package 0 holds only 48000
// Hz entries and package 1 only 44100 Hz ones.
constexpr int32_t kRates[] = {48000, 44100};

// Two packages, one per sample rate, whose entries the setters' values match.
std::string WriteStressPackage(const std::string& path, int which) {
    std::string text;
    for (int e = 0; e < kEntriesPerPackage; ++e) {
        // Entry 7 of package 1 becomes {stress-1-7} with SampleRate 44100, SpeakerModel "S2" (7 %
        // 5), EffectID 7 and FilePath "d1.bin" (7 % 3). The test rebuilds the same values when it
        // checks the catalogue, so a change here must be made there too.
        text += "{stress-" + std::to_string(which) + "-" + std::to_string(e) + "}\nFilterClass=2\nSampleRate=" +
                std::to_string(kRates[which]) + "\nSpeakerModel=\"S" + std::to_string(e % 5) +
                "\"\nEffectID=" + std::to_string(e) + "\nFilePath=\"d" + std::to_string(e % 3) + ".bin\"\n";
    }
    std::vector<PackageMember> data;
    // The three files differ in length by one byte each: with the header they are 2007, 2008 and
    // 2009 bytes long.
    for (int m = 0; m < 3; ++m)
        data.push_back({"d" + std::to_string(m) + ".bin", kDataHeader + std::string(2000 + m, 'x')});
    return WriteValidPackage(path, {{"stress.zuf", text}}, data);
}

// What this setup can produce beside what the tables allow: the store is
// healthy, classes are 1 or 2, packages never change, the load callback
// accepts everything. A delivery may find the entry it was about to read
// removed by an uninstall in another process, or a selection that names
// nothing.
const std::map<std::string, std::set<int32_t>>& PossibleHere() {
    // Built once, on the first call. The keys must be the names that Work passes to
    // StatusCounts::Add: the test looks each counted name up here, and also demands that each name
    // here was called.
    static const std::map<std::string, std::set<int32_t>> table = [] {
        std::map<std::string, std::set<int32_t>> t;
        for (const char* get : {"FilterGetClass", "FilterGetSampleRate", "FilterGetSpkModel", "FilterGetRoomID",
                                "FilterGetEffectID", "FilterIsValid"})
            t[get] = {StatusOk};
        for (const char* set : {"FilterSetClass", "FilterSetSampleRate", "FilterSetSpkModel", "FilterSetRoomID",
                                "FilterSetEffectID"})
            t[set] = {StatusOk, StatusNoMatchingFilter, StatusSelectionUnchanged};
        t["InstallFilters"] = {StatusOk};
        t["UninstallFilters"] = {StatusOk};
        t["UninstallFiltersByClass"] = {StatusOk};
        t["THRequestCurrentFilter"] = {StatusOk, StatusRegistryError};
        return t;
    }();
    return table;
}

// ---- The helper process ----------------------------------------------------------

struct Observed {
    // The callbacks write these fields while the helper's main thread polls them, hence the
    // atomics. Passes counts calls of OnChange, deliveries counts calls of OnLoad.
    std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> deliveries{0};
    std::atomic<uint64_t> bad_callbacks{0};
    // Starts at -1, which is no room the tests select, so the wait for the last write cannot
    // succeed before a built-in delivery has arrived.
    std::atomic<int32_t> last_builtin{-1};
    // The value of passes when the latest built-in delivery came in. A higher passes count later
    // means that a change callback has run since that delivery.
    std::atomic<uint64_t> passes_at_last_builtin{0};
};
Observed g_observed;

void ZC_CALL OnChange(uint32_t user_value) {
    // The value must come back exactly as StressUser registered it; anything else counts as a bad
    // callback.
    if (user_value != 0x5EED) g_observed.bad_callbacks++;
    g_observed.passes++;
}

int32_t ZC_CALL OnLoad(int32_t source, const unsigned char* data, int32_t handle, int32_t flags) {
    g_observed.deliveries++;
    // A built-in delivery carries a handle and no data, an installed one carries data and handle
    // 0. The null test stands before memcmp so that a null pointer is never read, and the length
    // leaves out the header's terminating zero.
    const bool builtin_ok = source == ZC_SOURCE_BUILTIN && data == nullptr;
    const bool installed_ok = source == ZC_SOURCE_INSTALLED && data != nullptr && handle == 0 &&
                              std::memcmp(data, kDataHeader, sizeof kDataHeader - 1) == 0;
    if (flags != 1 || !(builtin_ok || installed_ok)) g_observed.bad_callbacks++;
    if (source == ZC_SOURCE_BUILTIN) {
        // The pass count must be stored before the handle. The waiting loop reads the handle
        // first, so once it sees the new handle it also sees the matching count; the other way
        // round it could pair the new handle with an old count and take the pass for finished too
        // early.
        g_observed.passes_at_last_builtin = g_observed.passes.load();
        g_observed.last_builtin = handle;
    }
    return 0;
}

// One thread's mix of calls until stop is set.
void Work(const std::vector<std::string>& packages, uint64_t seed, const std::atomic<bool>& stop,
          StatusCounts* counts, std::atomic<uint64_t>* bad_values) {
    // Each thread has its own generator, so the threads share no random state and need no lock for
    // it.
    std::mt19937_64 random(seed);
    // Gives a number from 0 to n - 1; n must be above zero.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); };
    // The flag is looked at only between calls, so a call already under way finishes and is
    // counted before the thread ends.
    while (!stop.load()) {
        // Out of 100 rolls, 30 go to getters, 35 to setters, 5 to the validity check, 8 to
        // installs, 3 to uninstalling everything, 4 to uninstalling by class and 15 to delivery
        // requests.
        const int roll = pick(100);
        if (roll < 30) {
            // -1 lies outside each range checked below, so a getter that returns without writing
            // its result is counted as a bad value.
            int32_t value = -1;
            char model[ZC_SPEAKER_MODEL_SIZE];
            // Filled with non-zero bytes so that memchr finds a terminator only if the getter
            // wrote one.
            std::memset(model, 0x7F, sizeof model);
            switch (pick(5)) {
                case 0:
                    counts->Add("FilterGetClass", FilterGetClass(&value));
                    // The checks on values apply from the first call on, so the selection a new
                    // store starts with has to pass them as well as whatever the setters write.
                    if (value != 1 && value != 2) ++*bad_values;
                    break;
                case 1:
                    counts->Add("FilterGetSampleRate", FilterGetSampleRate(&value));
                    if (value != kRates[0] && value != kRates[1]) ++*bad_values;
                    break;
                case 2:
                    counts->Add("FilterGetSpkModel", FilterGetSpkModel(model));
                    if (std::memchr(model, 0, sizeof model) == nullptr) ++*bad_values;
                    break;
                case 3:
                    counts->Add("FilterGetRoomID", FilterGetRoomID(&value));
                    // The bounds follow the setter's pick(21), which gives 0 to 20. The test's
                    // last write uses room 50, after the workers have stopped, and so does not
                    // disturb this check.
                    if (value < 0 || value > 20) ++*bad_values;
                    break;
                default:
                    counts->Add("FilterGetEffectID", FilterGetEffectID(&value));
                    if (value < 0 || value >= kEntriesPerPackage) ++*bad_values;
                    break;
            }
        } else if (roll < 65) {
            switch (pick(5)) {
                // Each setter changes one attribute while other threads and processes change the
                // rest, so the combination in force at any moment may fit no entry; that is why
                // the table lets setters answer StatusNoMatchingFilter.
                case 0: counts->Add("FilterSetClass", FilterSetClass(1 + pick(2))); break;
                case 1: counts->Add("FilterSetSampleRate", FilterSetSampleRate(kRates[pick(2)])); break;
                case 2: counts->Add("FilterSetSpkModel", FilterSetSpkModel(("S" + std::to_string(pick(5))).c_str())); break;
                case 3: counts->Add("FilterSetRoomID", FilterSetRoomID(pick(21))); break;
                default: counts->Add("FilterSetEffectID", FilterSetEffectID(pick(kEntriesPerPackage))); break;
            }
        } else if (roll < 70) {
            // -1 again marks a result that was not written, since only 0 and 1 are accepted.
            int32_t valid = -1;
            counts->Add("FilterIsValid", FilterIsValid(&valid));
            if (valid != 0 && valid != 1) ++*bad_values;
        } else if (roll < 78) {
            counts->Add("InstallFilters", InstallFilters(packages[pick(2)].c_str(), nullptr, pick(2)));
        } else if (roll < 81) {
            counts->Add("UninstallFilters", UninstallFilters());
        } else if (roll < 85) {
            // Class 2 is the FilterClass of every entry in both packages.
            counts->Add("UninstallFiltersByClass", UninstallFiltersByClass(2));
        } else {
            counts->Add("THRequestCurrentFilter", THRequestCurrentFilter());
        }
    }
}

// The helper: two packages, a working directory, a seed, a thread count.
// Commands on standard input: go, stop, view <handle>, quit.
int StressUser(const std::vector<std::string>& args) {
    // Exit code 2 means bad arguments or an unusable working directory, 1 a failed start of the
    // library, and 3 a command out of order.
    if (args.size() != 5 || chdir(args[2].c_str()) != 0) return 2;
    const std::vector<std::string> packages{args[0], args[1]};
    const uint64_t seed = std::stoull(args[3]);
    const int threads = std::stoi(args[4]);

    const int32_t init = ZCInitialise();
    if (init != StatusOk) {
        Report("init " + std::to_string(init));
        return 1;
    }
    // Both callbacks are in place before "ready" is reported, so no helper starts its mix, or sees
    // another's writes after "go", without them.
    RegisterChangeCallback(OnChange, 0x5EED);
    THRegisterLoadFilter(OnLoad);
    Report("ready");
    if (ReadCommand() != "go") return 3;

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad_values{0};
    // Sized in full before the threads start, because each worker keeps a pointer to its own
    // element and a later resize would leave those pointers dangling. With one element per thread
    // the counts need no lock.
    std::vector<StatusCounts> counts(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    // The test gives process p the seed s + p. Multiplying by 31 keeps the threads' seeds apart:
    // with two threads, process 0 uses 31s and 31s + 1, process 1 uses 31s + 31 and 31s + 32.
    // Above 31 threads they would begin to overlap.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(Work, std::cref(packages), seed * 31 + static_cast<uint64_t>(t), std::cref(stop),
                             &counts[static_cast<size_t>(t)], &bad_values);
    const std::string command = ReadCommand();
    // Stopping and joining come before the command is checked, since returning with a thread still
    // joinable would terminate the process.
    stop = true;
    for (std::thread& w : workers) w.join();
    if (command != "stop") return 3;

    StatusCounts all;
    for (const StatusCounts& c : counts) all.Merge(c);
    // The count lines go first and the "stopped" line last, because the test reads counts until it
    // meets a line that is not one.
    for (const std::string& line : all.Lines()) Report(line);
    Report("stopped bad-values " + std::to_string(bad_values.load()) + " bad-callbacks " +
           std::to_string(g_observed.bad_callbacks.load()) + " passes " + std::to_string(g_observed.passes.load()) +
           " deliveries " + std::to_string(g_observed.deliveries.load()));

    // After the test's last write: wait for this process's watcher to
    // deliver it and to finish that pass, then read the selection.
    std::istringstream view(ReadCommand());
    std::string word;
    int32_t handle = 0;
    if (!(view >> word >> handle) || word != "view") return 3;
    // Half of the 60 seconds the test waits for the answer, so a missing delivery is reported as
    // "not-delivered" instead of showing up as silence.
    const uint64_t deadline = NowMs() + 30000;
    bool delivered = false;
    while (NowMs() < deadline) {
        // If 12 passes were counted when handle 50 arrived, the wait ends once OnChange has raised
        // the count to 13. The handle is tested first, to fit the order in which OnLoad stores the
        // two.
        if (g_observed.last_builtin.load() == handle &&
            g_observed.passes.load() > g_observed.passes_at_last_builtin.load()) {
            delivered = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int32_t filter_class = 0, rate = 0, room = 0, effect = 0;
    char model[ZC_SPEAKER_MODEL_SIZE] = "";
    // The first getter that fails ends the chain; the values after it stay zero or empty and the
    // report says "unread".
    const bool read = FilterGetClass(&filter_class) == StatusOk && FilterGetSampleRate(&rate) == StatusOk &&
                      FilterGetSpkModel(model) == StatusOk && FilterGetRoomID(&room) == StatusOk &&
                      FilterGetEffectID(&effect) == StatusOk;
    // A good answer looks like "view delivered read 1 48000 50 7 [S2]". The test builds the same
    // text, so both formats must change together; the brackets keep an empty model visible.
    Report(std::string("view ") + (delivered ? "delivered" : "not-delivered") + " " + (read ? "read" : "unread") +
           " " + std::to_string(filter_class) + " " + std::to_string(rate) + " " + std::to_string(room) + " " +
           std::to_string(effect) + " [" + model + "]");

    if (ReadCommand() != "quit") return 3;
    Report("bye " + std::to_string(ZCUninitialise()));
    return 0;
}

// Initialising this constant registers the role under the name StartRole is given. The test
// asserts it before it starts any helper.
const bool registered = RegisterRole("stress-user", StressUser);

// Starts the library at the test's word, reports the status and stops.
int FirstStart(const std::vector<std::string>& args) {
    if (args.size() != 1 || chdir(args[0].c_str()) != 0) return 2;
    // Reporting before the library is started lets the test gather all processes at this point and
    // release them together.
    Report("ready");
    if (ReadCommand() != "go") return 3;
    const int32_t status = ZCInitialise();
    // The library is shut down even when the start failed, and both statuses go into the line, so
    // the expected "init 0 0" covers the two calls.
    Report("init " + std::to_string(status) + " " + std::to_string(ZCUninitialise()));
    return 0;
}

const bool first_start_registered = RegisterRole("first-start", FirstStart);

// ---- The test ---------------------------------------------------------------------

class Stress : public StoppedLibraryTest {};

// Every process that starts first on a store that does not exist yet creates
// the databases and switches them to WAL. Done by several at the same
// moment, the switch met SQLite's refusal of a lock upgrade, and starts
// failed with 101.
TEST_F(Stress, SimultaneousFirstStartsOnANewStoreAllSucceed) {
    ASSERT_TRUE(first_start_registered);
    const long processes = EnvNumber("ZC_STRESS_PROCESSES", 8);
    // Only the first starts on a directory create the databases, so each of the ten rounds needs a
    // new directory of its own.
    for (int round = 0; round < 10; ++round) {
        const std::string dir = MakeDirectory(store_.dir() + "/new-" + std::to_string(round));
        std::vector<std::unique_ptr<Peer>> users;
        for (long p = 0; p < processes; ++p)
            users.push_back(StartRole("first-start", {work()}, {{"ZC_REGISTRY_DIR", dir}}));
        // All helpers must be ready before the first "go" is sent; releasing each as it became
        // ready would spread the starts out and lose the overlap this test is about.
        for (auto& user : users) ASSERT_TRUE(user->Expect("ready", std::chrono::seconds(60)));
        for (auto& user : users) user->WriteLine("go");
        for (auto& user : users) EXPECT_TRUE(user->Expect("init 0 0", std::chrono::seconds(60))) << "round " << round;
    }
}

// The helpers stay alive from the load through the last write to the final view, so it is their
// running watchers that must notice that write. This process starts the library itself only for
// that write.
TEST_F(Stress, ProcessesAndThreadsMixingEveryCallLeaveOneConsistentState) {
    ASSERT_TRUE(registered);
    const long seconds = EnvNumber("ZC_STRESS_SECONDS", 3);
    const long processes = EnvNumber("ZC_STRESS_PROCESSES", 8);
    const long threads = EnvNumber("ZC_STRESS_THREADS", 2);
    const uint64_t seed = Seed();
    std::cout << "stress: " << processes << " processes x " << threads << " threads for " << seconds << " s, seed "
              << seed << " (ZC_RELIABILITY_SEED)" << std::endl;

    const std::string dir = MakeDirectory(store_.dir() + "/packages");
    const std::vector<std::string> packages{WriteStressPackage(dir + "/a.zcf", 0),
                                            WriteStressPackage(dir + "/b.zcf", 1)};

    std::vector<std::unique_ptr<Peer>> users;
    for (long p = 0; p < processes; ++p) {
        users.push_back(StartRole("stress-user", {packages[0], packages[1], work(), std::to_string(seed + p),
                                                  std::to_string(threads)}));
    }
    for (auto& user : users) ASSERT_TRUE(user->Expect("ready", std::chrono::seconds(60)));
    for (auto& user : users) user->WriteLine("go");
    // This sleep sets the length of the load; the helpers themselves have no time limit and run
    // until told to stop.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (auto& user : users) user->WriteLine("stop");

    StatusCounts all;
    uint64_t passes = 0, deliveries = 0;
    for (auto& user : users) {
        StatusCounts mine;
        for (;;) {
            // The limit applies to each line, and a helper first finishes its calls under way
            // before it reports.
            std::optional<std::string> line = user->ReadLine(std::chrono::seconds(60));
            ASSERT_TRUE(line) << "a user went quiet before it stopped";
            // Count lines are added to this helper's total; the first other line has to be its
            // "stopped" line, which ends the loop.
            if (mine.ParseLine(*line)) continue;
            std::istringstream in(*line);
            std::string word, label;
            uint64_t bad_values = 0, bad_callbacks = 0, p = 0, d = 0;
            ASSERT_TRUE(in >> word >> label >> bad_values >> label >> bad_callbacks >> label >> p >> label >> d &&
                        word == "stopped")
                << *line;
            EXPECT_EQ(bad_values, 0u) << "a getter answered a value no setter wrote";
            EXPECT_EQ(bad_callbacks, 0u) << "a callback was called with arguments out of protocol";
            passes += p;
            deliveries += d;
            break;
        }
        // Checked for each helper, as the merged total would hide one that made no calls.
        EXPECT_GT(mine.Total(), 0u);
        all.Merge(mine);
    }
    std::cout << all.Total() << " calls, " << passes << " change passes, " << deliveries << " deliveries:\n"
              << all.Summary() << std::flush;

    // Allowed by the status tables, and possible here.
    EXPECT_EQ(all.Disallowed(), "");
    for (const std::string& line : all.Lines()) {
        std::istringstream in(line);
        std::string word, name;
        int32_t status = 0;
        in >> word >> name >> status;
        // at() throws for a name without a row, so an export newly added to Work also needs one in
        // PossibleHere.
        EXPECT_TRUE(PossibleHere().at(name).count(status)) << line;
    }
    // The reverse check: each row must have been used. The rarest, UninstallFilters, gets about 3
    // of 100 rolls, so a very short or small run may fail here by chance.
    for (const auto& [name, statuses] : PossibleHere()) EXPECT_GT(all.Of(name), 0u) << name << " never ran";

    // The last write of all, by another process: the built-in filter of
    // room 50 at 48000 Hz.
    ASSERT_EQ(ZCInitialise(), StatusOk);
    // The load leaves an arbitrary selection, which may already hold this value or match nothing
    // for the moment, so only a registry failure counts against these two setters.
    EXPECT_NE(FilterSetClass(1), StatusRegistryError);
    EXPECT_NE(FilterSetSampleRate(48000), StatusRegistryError);
    const int32_t last_room = 50;  // beyond what the users set
    // Has to succeed outright: the users' rooms end at 20, so this is a real change. Class and
    // rate are set before it because the handle the helpers wait for equals the room number at
    // 48000 Hz; at 44100 Hz the numbers differ.
    ASSERT_EQ(FilterSetRoomID(last_room), StatusOk);
    // Speaker model and effect are whatever the load left last, so the expected view is read back
    // from the library rather than written out here.
    int32_t final_class = 0, final_rate = 0, final_room = 0, final_effect = 0;
    char final_model[ZC_SPEAKER_MODEL_SIZE] = "";
    ASSERT_EQ(FilterGetClass(&final_class), StatusOk);
    ASSERT_EQ(FilterGetSampleRate(&final_rate), StatusOk);
    ASSERT_EQ(FilterGetSpkModel(final_model), StatusOk);
    ASSERT_EQ(FilterGetRoomID(&final_room), StatusOk);
    ASSERT_EQ(FilterGetEffectID(&final_effect), StatusOk);
    EXPECT_EQ(ZCUninitialise(), StatusOk);
    const std::string expected_view = "view delivered read " + std::to_string(final_class) + " " +
                                      std::to_string(final_rate) + " " + std::to_string(final_room) + " " +
                                      std::to_string(final_effect) + " [" + final_model + "]";

    // Sent to all helpers before any answer is read, so that their waits of up to 30 seconds run
    // side by side.
    for (auto& user : users) user->WriteLine("view " + std::to_string(last_room));
    for (auto& user : users) {
        std::optional<std::string> view = user->ReadLine(std::chrono::seconds(60));
        // A helper that does not answer in time shows up as a mismatch with "<nothing>", and the
        // others are still checked.
        EXPECT_EQ(view.value_or("<nothing>"), expected_view);
    }
    for (auto& user : users) {
        user->WriteLine("quit");
        EXPECT_TRUE(user->Expect("bye 0", std::chrono::seconds(60)));
        // A clean "bye 0" is not enough: the process must also exit by itself with code 0, so a
        // crash during its shutdown is caught.
        const Peer::Exit exit = user->Wait(std::chrono::seconds(60));
        EXPECT_TRUE(exit.exited && exit.code == 0) << "code " << exit.code << " signal " << exit.signal;
    }

    // The store after it all.
    for (const std::string& database : Databases(store_.dir())) EXPECT_EQ(IntegrityCheck(database), "ok") << database;
    // One line for each of the 20 entries the two packages can install, in the form DumpCatalogue
    // prints, including the ZCFPath that names the package.
    std::string whole_entries;
    for (int which = 0; which < 2; ++which) {
        for (int e = 0; e < kEntriesPerPackage; ++e) {
            whole_entries += "{stress-" + std::to_string(which) + "-" + std::to_string(e) + "} FilterClass=2 SampleRate=" +
                             std::to_string(kRates[which]) + " SpeakerModel=\"S" + std::to_string(e % 5) +
                             "\" EffectID=" + std::to_string(e) + " ZCFPath=\"" + packages[which] +
                             "\" FilePath=\"d" + std::to_string(e % 3) + ".bin\"\n";
        }
    }
    std::istringstream catalogue(DumpCatalogue());
    // Which entries remain depends on how the last installs and uninstalls fell, so an empty
    // catalogue passes too. The added newline makes an entry cut off at its end fail, where it
    // would otherwise be found as part of a whole line.
    for (std::string entry; std::getline(catalogue, entry);)
        EXPECT_NE(whole_entries.find(entry + "\n"), std::string::npos) << "not a whole entry: " << entry;
    const std::optional<RawValue> handle = GetValue(RootCurrentUser(), kSelectionKeyPath, kFilterHandleValue);
    const std::optional<RawValue> key = GetValue(RootCurrentUser(), kSelectionKeyPath, kFilterKeyValue);
    // Stops the test here if either value is absent, since both are dereferenced next.
    ASSERT_TRUE(handle && key);
    EXPECT_EQ(*handle, Dword(last_room));
    EXPECT_EQ(*key, Field64(""));
    // The five attributes with setters, plus FilterHandle and FilterKey.
    EXPECT_EQ(ValueNames(RootCurrentUser(), kSelectionKeyPath).size(), 7u);
    // Nothing beside the selection and the catalogue.
    EXPECT_EQ(SubkeyNames(RootCurrentUser(), "Software\\Zuro\\ZuroControl\\1.0"), std::vector<std::string>{"TavinHph"});
    EXPECT_EQ(SubkeyNames(RootCurrentUser(), "Software\\Zuro\\ZuroControl\\1.0\\TavinHph"),
              std::vector<std::string>{"Selected"});
    EXPECT_TRUE(SubkeyNames(RootCurrentUser(), kSelectionKeyPath).empty());
    // Comparing the whole list catches an additional key as well as a missing one.
    EXPECT_EQ(SubkeyNames(RootLocalMachine(), "Software\\Zuro\\ZuroControl\\1.0"), std::vector<std::string>{"Filters"});
}

}  // namespace
}  // namespace zc::test::reliability
