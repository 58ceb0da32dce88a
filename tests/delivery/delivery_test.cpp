// SPDX-License-Identifier: MIT
// Handing the recorded filter to the engine's load callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/registry.h"
#include "support/fault_host.h"
#include "support/library.h"
#include "support/package_builder.h"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

// Drives THRequestCurrentFilter from the stored record to the callback. The fixture writes a
// package, a catalogue entry pointing at it and a registered callback; Record() then selects a
// filter, and a request either reaches the callback or returns the status of the step that failed.
// Both recording callbacks append to g_engine under its mutex, from the requesting thread or from
// the watcher's. Calls() separates the two by thread id, so that a test can count its own requests
// exactly while change passes deliver beside them.
constexpr size_t kNoLength = static_cast<size_t>(-1);

struct Call {
    std::thread::id thread;
    int32_t source;
    bool data_null;
    int32_t handle;
    int32_t flags;
    std::string bytes;
    size_t length = kNoLength;  // kNoLength: the form without a length was called
};

// What the load callback receives; it copies expected_length bytes, which
// the sanitizer build checks lie within the buffer.
struct Engine {
    // Guards the fields below: tests change and read them while the watcher may be inside a
    // callback.
    std::mutex mutex;
    std::vector<Call> calls;
    // Used by OnLoad alone, which is not told a length. It must match the member being delivered,
    // so a test that changes the member's size and keeps OnLoad has to change this too.
    size_t expected_length = 0;
    // What both recording callbacks return: 0 accepts the filter, while the 3 used below makes the
    // request end in StatusLoadFailed.
    int32_t answer = 0;
};
Engine g_engine;

int32_t ZC_CALL OnLoad(int32_t source, const unsigned char* data, int32_t handle, int32_t flags) {
    std::lock_guard<std::mutex> lock(g_engine.mutex);
    // The initialiser stops at bytes, so length keeps its default kNoLength; that is how a
    // recorded call shows which form was used.
    Call call{std::this_thread::get_id(), source, data == nullptr, handle, flags, {}};
    if (data) call.bytes.assign(reinterpret_cast<const char*>(data), g_engine.expected_length);
    g_engine.calls.push_back(call);
    return g_engine.answer;
}

// The form told the length copies exactly that many bytes.
int32_t ZC_CALL OnLoadEx(int32_t source, const unsigned char* data, size_t length, int32_t handle, int32_t flags) {
    std::lock_guard<std::mutex> lock(g_engine.mutex);
    Call call{std::this_thread::get_id(), source, data == nullptr, handle, flags, {}, length};
    if (data) call.bytes.assign(reinterpret_cast<const char*>(data), length);
    g_engine.calls.push_back(call);
    return g_engine.answer;
}

// The explicit count of 8 keeps the leading zero byte, at which a plain C string would end. With
// the 5,000 letters after it the member has 5,008 bytes.
const std::string kFilterBytes = std::string("\x00\x01\x02zuro\xff", 8) + std::string(5000, 'f');

class DeliveryTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        {
            // g_engine is a global and outlives each fixture, so whatever the previous test left
            // is reset before a callback is registered.
            std::lock_guard<std::mutex> lock(g_engine.mutex);
            g_engine.calls.clear();
            g_engine.expected_length = kFilterBytes.size();
            g_engine.answer = 0;
        }
        package_ = WriteValidPackage(store_.dir() + "/filters.zcf", {}, {{"data/filter.bin", kFilterBytes}});
        const std::string entry = kCataloguePath + "\\{installed}";
        PutValue(RootLocalMachine(), entry, "ZCFPath", Sz(package_));
        PutValue(RootLocalMachine(), entry, "FilePath", Sz("data/filter.bin"));
        ASSERT_EQ(THRegisterLoadFilter(OnLoad), StatusOk);
    }
    // Handle -1 goes with a key naming a catalogue entry; the built-in filters are recorded with
    // their own handle and an empty key.
    void Record(int32_t handle, const std::string& key) {
        PutSelection("FilterHandle", Dword(handle));
        PutSelection("FilterKey", Field64(key));
    }
    // The calls made on this thread, by requests; change passes on the
    // watcher deliver too, whenever a test writes the record.
    std::vector<Call> Calls(bool on_this_thread = true) {
        // Returns a copy made under the lock, so the caller can look through it while the watcher
        // goes on appending. Passing false selects the calls made on other threads instead.
        std::lock_guard<std::mutex> lock(g_engine.mutex);
        std::vector<Call> calls;
        for (const Call& call : g_engine.calls)
            if ((call.thread == std::this_thread::get_id()) == on_this_thread) calls.push_back(call);
        return calls;
    }
    std::string package_;
};

TEST_F(DeliveryTest, BuiltInFilterArrivesByItsHandle) {
    // The -2 shows that being negative does not make a handle an installed filter: it is delivered
    // as built-in, just as 0 and 19 are.
    for (int32_t handle : {0, 19, -2}) {
        Record(handle, "");
        EXPECT_EQ(THRequestCurrentFilter(), StatusOk);
        const Call call = Calls().back();
        EXPECT_EQ(call.source, ZC_SOURCE_BUILTIN);
        EXPECT_TRUE(call.data_null);
        EXPECT_EQ(call.handle, handle);
        EXPECT_EQ(call.flags, 1);
    }
}

TEST_F(DeliveryTest, InstalledFilterArrivesAsTheMembersExactBytes) {
    Record(-1, "{installed}");
    EXPECT_EQ(THRequestCurrentFilter(), StatusOk);
    // Exactly one, even though Record() may also set off change passes: those run on the watcher
    // and are filtered out by thread.
    ASSERT_EQ(Calls().size(), 1u);
    const Call call = Calls()[0];
    EXPECT_EQ(call.source, ZC_SOURCE_INSTALLED);
    EXPECT_FALSE(call.data_null);
    // The recorded -1 is not passed on; an installed filter arrives with handle 0.
    EXPECT_EQ(call.handle, 0);
    EXPECT_EQ(call.flags, 1);
    EXPECT_EQ(call.bytes, kFilterBytes);
}

TEST_F(DeliveryTest, TheFormWithALengthIsToldTheMembersExactLength) {
    ASSERT_EQ(THRegisterLoadFilterEx(OnLoadEx), StatusOk);
    struct Case {
        const char* what;
        std::string member;  // "": a built-in filter
        // -1 takes the package branch below, so an empty member with -1 means a package member of
        // no bytes, and with another handle a built-in filter.
        int32_t handle;
    } cases[] = {
        {"built-in room", "", 5},
        {"pass-through", "", 0},
        {"member of 5,008 bytes", kFilterBytes, -1},
        {"member of one byte", "R", -1},
        {"member of no bytes", std::string(), -1},
        {"member with a RIFF header claiming 16 MiB",
         std::string("RIFF\x24\x00\x00\x01WAVE", 12) + std::string(544, '\0'), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.handle == -1) {
            // Rewritten at the same path, so the catalogue entry from SetUp() keeps pointing at
            // it.
            WriteValidPackage(package_, {}, {{"data/filter.bin", c.member}});
            Record(-1, "{installed}");
        } else {
            Record(c.handle, "");
        }
        // Calls pile up over the cases, so each case checks the increase and not the total.
        const size_t before = Calls().size();
        EXPECT_EQ(THRequestCurrentFilter(), StatusOk);
        ASSERT_EQ(Calls().size(), before + 1);
        const Call call = Calls().back();
        EXPECT_EQ(call.flags, 1);
        if (c.handle == -1) {
            EXPECT_EQ(call.source, ZC_SOURCE_INSTALLED);
            // This holds for the member of no bytes as well: a null pointer marks a built-in
            // filter, not an empty one.
            EXPECT_FALSE(call.data_null);
            EXPECT_EQ(call.handle, 0);
            // The RIFF case has 12 + 544 = 556 bytes, while its header's size field, 0x01000024,
            // claims 16,777,252. Only the member's real size may be reported.
            EXPECT_EQ(call.length, c.member.size());
            EXPECT_EQ(call.bytes, c.member);
        } else {
            EXPECT_EQ(call.source, ZC_SOURCE_BUILTIN);
            EXPECT_TRUE(call.data_null);
            EXPECT_EQ(call.handle, c.handle);
            EXPECT_EQ(call.length, 0u);
        }
    }
}

TEST_F(DeliveryTest, RegisteringEitherFormReplacesTheOther) {
    Record(-1, "{installed}");
    struct Step {
        const char* what;
        // Kept as a function so that the registration happens at its turn in the loop, over what
        // the step before it left registered.
        std::function<int32_t()> registration;
        int32_t status;     // of the request after it
        size_t length;      // of the call it makes; unused when refused
    } steps[] = {
        {"with a length", [] { return THRegisterLoadFilterEx(OnLoadEx); }, StatusOk, kFilterBytes.size()},
        {"without, over it", [] { return THRegisterLoadFilter(OnLoad); }, StatusOk, kNoLength},
        {"with, over it", [] { return THRegisterLoadFilterEx(OnLoadEx); }, StatusOk, kFilterBytes.size()},
        {"null without a length removes the other", [] { return THRegisterLoadFilter(nullptr); }, StatusLoadFailed, 0},
        {"without a length again", [] { return THRegisterLoadFilter(OnLoad); }, StatusOk, kNoLength},
        {"null with a length removes the other", [] { return THRegisterLoadFilterEx(nullptr); }, StatusLoadFailed, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Registering null succeeds too; the missing callback only shows in the request that
        // follows.
        ASSERT_EQ(step.registration(), StatusOk);
        const size_t before = Calls().size();
        EXPECT_EQ(THRequestCurrentFilter(), step.status);
        if (step.status != StatusOk) {
            EXPECT_EQ(Calls().size(), before);
            continue;
        }
        ASSERT_EQ(Calls().size(), before + 1) << "one call, in one form";
        EXPECT_EQ(Calls().back().length, step.length);
        // Comparable for both forms because SetUp() set expected_length to this member's size.
        EXPECT_EQ(Calls().back().bytes, kFilterBytes);
    }
}

TEST_F(DeliveryTest, AStopClearsTheFormWithALength) {
    ASSERT_EQ(THRegisterLoadFilterEx(OnLoadEx), StatusOk);
    ASSERT_EQ(ZCUninitialise(), StatusOk);
    // While the library is stopped a registration is refused, so nothing can be carried into the
    // next start.
    EXPECT_EQ(THRegisterLoadFilterEx(OnLoadEx), StatusNotInitialised);
    ASSERT_EQ(ZCInitialise(), StatusOk);
    // The restart succeeds but has no callback in either form, neither OnLoadEx nor the OnLoad it
    // replaced.
    EXPECT_EQ(THRequestCurrentFilter(), StatusLoadFailed);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(DeliveryTest, ARefusedFilterIsLoadFailedAndItsBufferReleased) {
    {
        std::lock_guard<std::mutex> lock(g_engine.mutex);
        g_engine.answer = 3;
    }
    for (const bool with_length : {false, true}) {
        SCOPED_TRACE(with_length ? "the form with a length" : "the form without");
        ASSERT_EQ(with_length ? THRegisterLoadFilterEx(OnLoadEx) : THRegisterLoadFilter(OnLoad), StatusOk);
        const size_t before = Calls().size();
        Record(-1, "{installed}");
        EXPECT_EQ(THRequestCurrentFilter(), StatusLoadFailed);
        Record(4, "");
        EXPECT_EQ(THRequestCurrentFilter(), StatusLoadFailed);
        // Two more calls: the installed and the built-in filter both reached the callback, so the
        // failures come from its answer and not from an earlier step.
        EXPECT_EQ(Calls().size(), before + 2);
        // The callback stays registered.
        EXPECT_EQ(THRequestCurrentFilter(), StatusLoadFailed);
        EXPECT_EQ(Calls().size(), before + 3);
    }
}

TEST_F(DeliveryTest, NoCallbackMeansLoadFailedWithoutTouchingTheRegistry) {
    ASSERT_EQ(THRegisterLoadFilter(nullptr), StatusOk);
    // Created after the callback is removed, so that the counts below are about the request.
    ScopedFaultHost fault;
    EXPECT_EQ(THRequestCurrentFilter(), StatusLoadFailed);
    // The missing callback is noticed before the request waits on anything or opens a key.
    EXPECT_EQ(fault->Calls(HostOp::WaitForSingleObject), 0);
    EXPECT_EQ(fault->Calls(HostOp::RegCreateKeyEx), 0);
    EXPECT_EQ(fault->Calls(HostOp::RegOpenKeyEx), 0);
}

TEST_F(DeliveryTest, UnreadableRecordOrEntryIsRegistryError) {
    const std::string entry = kCataloguePath + "\\{installed}";
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"nothing designated", [&] { Record(-1, ""); }},
        {"built-in without FilterKey",
         [&] {
             // Record() writes both values, so FilterKey has to be deleted afterwards to leave a
             // handle standing alone.
             Record(3, "");
             RegKey key;
             ASSERT_EQ(host().RegOpenKeyEx(RootCurrentUser(), kSelectionPath.c_str(), 0, kKeyAllAccess, key.out()), 0);
             ASSERT_EQ(host().RegDeleteValue(key.get(), "FilterKey"), 0);
         }},
        {"FilterHandle of another type", [&] { PutSelection("FilterHandle", Sz("1")); }},
        {"FilterKey of another type", [&] { Record(-1, "{installed}"); PutSelection("FilterKey", Dword(0)); }},
        {"entry not installed", [&] { Record(-1, "{absent}"); }},
        {"ZCFPath as a number", [&] { Record(-1, "{installed}"); PutValue(RootLocalMachine(), entry, "ZCFPath", Dword(1)); }},
        {"FilePath too long",
         [&] { Record(-1, "{installed}"); PutValue(RootLocalMachine(), entry, "FilePath", Sz(std::string(260, 'p'))); }},
    };
    for (const Case& c : cases) {
        c.arrange();
        // Created after arrange(), whose own registry writes would otherwise count against the
        // check for zero writes below.
        ScopedFaultHost fault;
        EXPECT_EQ(THRequestCurrentFilter(), StatusRegistryError) << c.what;
        // A request that finds the record unreadable reports it and does not repair it.
        EXPECT_EQ(fault->Calls(HostOp::RegSetValueEx), 0) << c.what;
    }
    EXPECT_TRUE(Calls().empty());
}

TEST_F(DeliveryTest, APackageThatChangedSinceItWasInstalledFails) {
    Record(-1, "{installed}");
    // The catalogue entry stays as it was throughout; only the file changes. Here the package is
    // valid but lacks data/filter.bin, next it has the member under another version, and last
    // there is no file at the path.
    WriteValidPackage(package_, {}, {{"data/other.bin", "x"}});
    EXPECT_EQ(THRequestCurrentFilter(), StatusPackageReadError);
    PackageBuilder().AddVersion("2.0").Add("data/filter.bin", kFilterBytes).Write(package_);
    EXPECT_EQ(THRequestCurrentFilter(), StatusPackageVersionMismatch);
    std::filesystem::rename(package_, package_ + ".moved");
    EXPECT_EQ(THRequestCurrentFilter(), StatusPackageOpenFailed);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(DeliveryTest, AnEmptyDataMemberIsDelivered) {
    WriteValidPackage(package_, {}, {{"data/filter.bin", ""}});
    {
        std::lock_guard<std::mutex> lock(g_engine.mutex);
        // OnLoad would otherwise copy 5,008 bytes out of an empty member. Set before Record(),
        // since the watcher may deliver as soon as the record changes.
        g_engine.expected_length = 0;
    }
    Record(-1, "{installed}");
    EXPECT_EQ(THRequestCurrentFilter(), StatusOk);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_FALSE(Calls()[0].data_null);
}

TEST_F(DeliveryTest, RequestsWriteNothingAndCloseWhatTheyOpen) {
    Record(-1, "{installed}");
    // Restarted on a valid record the start writes nothing, so no change
    // pass runs beside the requests below.
    ASSERT_EQ(ZCUninitialise(), StatusOk);
    ASSERT_EQ(ZCInitialise(), StatusOk);
    // The stop above dropped the callback registered in SetUp(), so it is registered again.
    ASSERT_EQ(THRegisterLoadFilter(OnLoad), StatusOk);
    ScopedFaultHost fault;
    EXPECT_EQ(THRequestCurrentFilter(), StatusOk);
    EXPECT_EQ(fault->OpenKeys(), 0);
    EXPECT_EQ(fault->Calls(HostOp::RegSetValueEx), 0);
    EXPECT_EQ(Calls().back().bytes, kFilterBytes);
}

TEST_F(DeliveryTest, ChangePassesDeliverTheNewFilter) {
    EXPECT_EQ(FilterSetRoomID(2), StatusOk);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The delivery happens on the watcher's thread some time after the setter returns, hence
        // the polling and the calls of other threads.
        const auto calls = Calls(false);
        if (!calls.empty() && calls.back().handle == 2) break;
        std::this_thread::sleep_for(2ms);
    }
    // Stops the test here if nothing arrived in five seconds, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(Calls(false).empty());
    EXPECT_EQ(Calls(false).back().handle, 2);
    EXPECT_EQ(Calls(false).back().source, ZC_SOURCE_BUILTIN);
}

// Both deliveries must be inside the callback at once.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    int met = 0;
};
Rendezvous g_rendezvous;

int32_t ZC_CALL OnLoadMeet(int32_t, const unsigned char*, int32_t, int32_t) {
    std::unique_lock<std::mutex> lock(g_rendezvous.mutex);
    ++g_rendezvous.inside;
    g_rendezvous.cv.notify_all();
    // Waiting releases the mutex, which lets the other delivery enter and raise inside to 2. The
    // time limit keeps a delivery that stays alone from blocking its thread for good.
    if (g_rendezvous.cv.wait_for(lock, 5s, [] { return g_rendezvous.inside >= 2; })) ++g_rendezvous.met;
    return 0;
}

TEST_F(DeliveryTest, TheWatcherAndAClientThreadDeliverAtTheSameTime) {
    Record(-1, "{installed}");
    ASSERT_EQ(THRegisterLoadFilter(OnLoadMeet), StatusOk);
    std::thread client([] { EXPECT_EQ(THRequestCurrentFilter(), StatusOk); });
    PutSelection("EffectID", Dword(1));  // a change pass on the watcher
    client.join();
    ASSERT_EQ(THRegisterLoadFilter(nullptr), StatusOk);
    // The join covers only the client; the watcher may still be in the callback, so met is read
    // under the lock.
    std::lock_guard<std::mutex> lock(g_rendezvous.mutex);
    EXPECT_GE(g_rendezvous.met, 1);
}

}  // namespace
}  // namespace zc::test
