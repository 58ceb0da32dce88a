// SPDX-License-Identifier: MIT
// zc_peer: a second process for multi-process tests. Runs the actions named
// on its command line one after another against the process's host (so the
// store of ZC_REGISTRY_DIR), printing one line per step and flushing it:
//
//   zc_peer set-dword HKCU "Software\Zuro" Room 5 sleep 100 delete-key HKCU "Software\Zuro"
//
// A failing step prints "error <code>" (and what it was doing) and ends the
// process with status 1. New actions go into the table at the end: a name,
// the number of arguments, a usage line and a function.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "host/host.h"
#include "zurocontrol.h"
#if defined(_WIN32)
#include "platform/win32/windows_api.h"
#endif

namespace {

using Args = std::span<const std::string>;

void Say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& what, int32_t code) {
    Say("error " + std::to_string(code) + " " + what);
    std::exit(1);
}

zc::HKey Root(const std::string& name) {
    if (name == "HKCU" || name == "user") return zc::RootCurrentUser();
    if (name == "HKLM" || name == "machine") return zc::RootLocalMachine();
    Say("error bad root " + name);
    std::exit(2);
}

uint32_t Number(const std::string& text) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end) {
        Say("error bad number " + text);
        std::exit(2);
    }
    return static_cast<uint32_t>(value);
}

uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A key opened (created if missing) for the length of one step.
class Key {
public:
    Key(const std::string& root, const std::string& path, uint32_t access) {
        int32_t rc = zc::host().RegCreateKeyEx(Root(root), path.c_str(), 0, access, &key_);
        if (rc != zc::kErrorSuccess) Fail("create " + path, rc);
    }
    ~Key() { zc::host().RegCloseKey(key_); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    zc::HKey get() const { return key_; }

private:
    zc::HKey key_ = nullptr;
};

void SetDword(const Key& key, const std::string& name, uint32_t value) {
    int32_t rc = zc::host().RegSetValueEx(key.get(), name.c_str(), zc::kRegDword,
                                          reinterpret_cast<const uint8_t*>(&value), sizeof value);
    if (rc != zc::kErrorSuccess) Fail("set " + name, rc);
}

// Named mutexes this process has taken and keeps across steps.
std::map<std::string, zc::HObject>& Mutexes() {
    static std::map<std::string, zc::HObject> mutexes;
    return mutexes;
}

zc::HObject MutexNamed(const std::string& name) {
    auto& mutexes = Mutexes();
    auto it = mutexes.find(name);
    if (it != mutexes.end()) return it->second;
    zc::HObject mutex = nullptr;
    int32_t rc = zc::host().CreateMutex(name.c_str(), &mutex);
    if (rc != zc::kErrorSuccess) Fail("create mutex " + name, rc);
    mutexes[name] = mutex;
    return mutex;
}

// Arms a subtree value-change notification on the key.
struct Watch {
    Watch(const std::string& root, const std::string& path) : key(root, path, zc::kKeyNotify) {
        int32_t rc = zc::host().CreateEvent(&event);
        if (rc != zc::kErrorSuccess) Fail("create event", rc);
        Arm();
    }
    ~Watch() { zc::host().CloseHandle(event); }
    void Arm() {
        int32_t rc = zc::host().RegNotifyChangeKeyValue(key.get(), true, zc::kNotifyChangeLastSet, event, true);
        if (rc != zc::kErrorSuccess) Fail("arm", rc);
    }
    Key key;
    zc::HObject event = nullptr;
};

// ---- Actions ------------------------------------------------------------------

void SetDwordAction(Args a) {
    Key key(a[0], a[1], zc::kKeyAllAccess);
    SetDword(key, a[2], Number(a[3]));
    Say("ok");
}

void SetSzAction(Args a) {
    Key key(a[0], a[1], zc::kKeyAllAccess);
    const std::string& text = a[3];
    int32_t rc = zc::host().RegSetValueEx(key.get(), a[2].c_str(), zc::kRegSz,
                                          reinterpret_cast<const uint8_t*>(text.c_str()),
                                          static_cast<uint32_t>(text.size() + 1));
    if (rc != zc::kErrorSuccess) Fail("set " + a[2], rc);
    Say("ok");
}

void GetDwordAction(Args a) {
    zc::HKey key = nullptr;
    int32_t rc = zc::host().RegOpenKeyEx(Root(a[0]), a[1].c_str(), 0, zc::kKeyQueryValue, &key);
    if (rc != zc::kErrorSuccess) Fail("open " + a[1], rc);
    uint32_t value = 0;
    uint32_t size = sizeof value;
    uint32_t type = 0;
    rc = zc::host().RegQueryValueEx(key, a[2].c_str(), &type, reinterpret_cast<uint8_t*>(&value), &size);
    zc::host().RegCloseKey(key);
    if (rc != zc::kErrorSuccess) Fail("query " + a[2], rc);
    Say("dword " + std::to_string(value));
}

void LoopSetDwordAction(Args a) {
    Key key(a[0], a[1], zc::kKeyAllAccess);
    uint32_t count = Number(a[3]);
    for (uint32_t i = 0; i < count; ++i) SetDword(key, a[2], i);
    Say("done " + std::to_string(count));
}

void CreateKeyAction(Args a) {
    Key key(a[0], a[1], zc::kKeyAllAccess);
    Say("ok");
}

// Reports the result of creating the key for all access, whatever it is.
void TryCreateKeyAction(Args a) {
    zc::HKey key = nullptr;
    const int32_t rc = zc::host().RegCreateKeyEx(Root(a[0]), a[1].c_str(), 0, zc::kKeyAllAccess, &key);
    if (key) zc::host().RegCloseKey(key);
    Say("result " + std::to_string(rc));
}

void DeleteKeyAction(Args a) {
    int32_t rc = zc::host().RegDeleteKey(Root(a[0]), a[1].c_str());
    if (rc != zc::kErrorSuccess) Fail("delete " + a[1], rc);
    Say("ok");
}

void DeleteValueAction(Args a) {
    Key key(a[0], a[1], zc::kKeyAllAccess);
    int32_t rc = zc::host().RegDeleteValue(key.get(), a[2].c_str());
    if (rc != zc::kErrorSuccess) Fail("delete value " + a[2], rc);
    Say("ok");
}

// Answers one request per line of input on the key's value NAME, each
// through a key opened for it alone, as an export would: "set N" (creating
// the key) and "delete-value" answer ok, "get" answers dword N, and
// "delete-key" (the key, which has no subkeys) ok; a failure answers
// "error <code>" and the serving goes on. Ends with eof.
void ServeAction(Args a) {
    const zc::HKey root = Root(a[0]);
    const std::string& path = a[1];
    const std::string& name = a[2];
    Say("serving");
    std::string line;
    while (std::getline(std::cin, line)) {
        int32_t rc = zc::kErrorSuccess;
        zc::HKey key = nullptr;
        std::string answer = "ok";
        if (line.rfind("set ", 0) == 0) {
            const uint32_t value = Number(line.substr(4));
            if ((rc = zc::host().RegCreateKeyEx(root, path.c_str(), 0, zc::kKeyAllAccess, &key)) == 0)
                rc = zc::host().RegSetValueEx(key, name.c_str(), zc::kRegDword,
                                              reinterpret_cast<const uint8_t*>(&value), sizeof value);
        } else if (line == "get") {
            uint32_t value = 0;
            uint32_t size = sizeof value;
            uint32_t type = 0;
            if ((rc = zc::host().RegOpenKeyEx(root, path.c_str(), 0, zc::kKeyQueryValue, &key)) == 0)
                rc = zc::host().RegQueryValueEx(key, name.c_str(), &type, reinterpret_cast<uint8_t*>(&value), &size);
            answer = "dword " + std::to_string(value);
        } else if (line == "delete-value") {
            if ((rc = zc::host().RegOpenKeyEx(root, path.c_str(), 0, zc::kKeySetValue, &key)) == 0)
                rc = zc::host().RegDeleteValue(key, name.c_str());
        } else if (line == "delete-key") {
            rc = zc::host().RegDeleteKey(root, path.c_str());
        } else {
            Say("error bad request " + line);
            std::exit(2);
        }
        if (key) zc::host().RegCloseKey(key);
        Say(rc == zc::kErrorSuccess ? answer : "error " + std::to_string(rc));
    }
    Say("done");
}

void LockMutexAction(Args a) {
    uint32_t result = zc::host().WaitForSingleObject(MutexNamed(a[0]), zc::kInfinite);
    if (result == zc::kWaitFailed) Fail("wait " + a[0], static_cast<int32_t>(result));
    Say("locked " + std::to_string(result));
}

void UnlockMutexAction(Args a) {
    int32_t rc = zc::host().ReleaseMutex(MutexNamed(a[0]));
    if (rc != zc::kErrorSuccess) Fail("release " + a[0], rc);
    Say("unlocked");
}

// Holds the mutex until standard input ends or brings a line (or the
// process is killed).
void HoldMutexAction(Args a) {
    uint32_t result = zc::host().WaitForSingleObject(MutexNamed(a[0]), zc::kInfinite);
    if (result == zc::kWaitFailed) Fail("wait " + a[0], static_cast<int32_t>(result));
    Say("held");
    std::string line;
    std::getline(std::cin, line);
    int32_t rc = zc::host().ReleaseMutex(MutexNamed(a[0]));
    if (rc != zc::kErrorSuccess) Fail("release " + a[0], rc);
    Say("released");
}

void BeginGroupAction(Args a) {
    zc::host().BeginWriteGroup(Root(a[0]));
    Say("grouped");
}

void EndGroupAction(Args a) {
    zc::host().EndWriteGroup(Root(a[0]));
    Say("ended");
}

void WaitChangeAction(Args a) {
    Watch watch(a[0], a[1]);
    Say("armed");
    uint32_t result = zc::host().WaitForSingleObject(watch.event, Number(a[2]));
    Say(result == zc::kWaitObject0 ? "changed" : result == zc::kWaitTimeout ? "timeout" : "failed");
}

// Reports COUNT changes, re-arming before each report, with the monotonic
// time at which each was seen: "changed <ns>".
void EchoChangesAction(Args a) {
    Watch watch(a[0], a[1]);
    Say("armed");
    uint32_t count = Number(a[2]);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t result = zc::host().WaitForSingleObject(watch.event, 30000);
        uint64_t seen = MonotonicNs();
        if (result != zc::kWaitObject0) Fail("wait for change", static_cast<int32_t>(result));
        watch.Arm();
        Say("changed " + std::to_string(seen));
    }
}

void SleepAction(Args a) {
    uint32_t ms = Number(a[0]);
    timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
    Say("slept");
}

void WaitInputAction(Args) {
    std::string line;
    Say(std::getline(std::cin, line) ? "go" : "eof");
}

void KillSelfAction(Args) {
    std::fflush(stdout);
#if defined(_WIN32)
    // No SIGKILL on Windows: end at once, abandoning what the process holds,
    // with the exit code the peer runner reads as a death by SIGKILL (9).
    TerminateProcess(GetCurrentProcess(), 128 + 9);
#else
    raise(SIGKILL);
#endif
}

// The library itself, through its exports.
void StartLibraryAction(Args) { Say("started " + std::to_string(ZCInitialise())); }
void StopLibraryAction(Args) { Say("stopped " + std::to_string(ZCUninitialise())); }

void ExitAction(Args a) {
    std::fflush(stdout);
    std::_Exit(static_cast<int>(Number(a[0])));
}

struct Action {
    const char* name;
    size_t arity;
    const char* usage;
    void (*run)(Args);
};

constexpr Action kActions[] = {
    // Registry (the host's own calls).
    {"set-dword", 4, "ROOT PATH NAME N: create the key, write REG_DWORD; ok", SetDwordAction},
    {"set-sz", 4, "ROOT PATH NAME TEXT: create the key, write REG_SZ with its terminator; ok", SetSzAction},
    {"get-dword", 3, "ROOT PATH NAME: dword N", GetDwordAction},
    {"loop-set-dword", 4, "ROOT PATH NAME COUNT: write 0..COUNT-1; done COUNT", LoopSetDwordAction},
    {"create-key", 2, "ROOT PATH: ok", CreateKeyAction},
    {"try-create-key", 2, "ROOT PATH: result <code> of creating it for all access", TryCreateKeyAction},
    {"delete-key", 2, "ROOT PATH: ok", DeleteKeyAction},
    {"delete-value", 3, "ROOT PATH NAME: ok", DeleteValueAction},
    {"serve", 3, "ROOT PATH NAME: serving, then an answer per line of input (set N, get, delete-value, delete-key)",
     ServeAction},
    {"begin-group", 1, "ROOT: begin a write group on the root; grouped", BeginGroupAction},
    {"end-group", 1, "ROOT: end it; ended", EndGroupAction},
    {"wait-change", 3, "ROOT PATH TIMEOUT_MS: armed, then changed or timeout", WaitChangeAction},
    {"echo-changes", 3, "ROOT PATH COUNT: armed, then changed <monotonic ns> per change", EchoChangesAction},
    // Named mutex.
    {"hold-mutex", 1, "NAME: held; releases at a line or the end of input; released", HoldMutexAction},
    {"lock-mutex", 1, "NAME: locked <wait result>, kept held", LockMutexAction},
    {"unlock-mutex", 1, "NAME: unlocked", UnlockMutexAction},
    // Control.
    {"sleep", 1, "MS: slept", SleepAction},
    {"wait-input", 0, "go at a line of input, eof at its end", WaitInputAction},
    {"kill-self", 0, "dies of SIGKILL", KillSelfAction},
    {"exit", 1, "CODE: exits at once with CODE", ExitAction},
    // The library, through its exports.
    {"start-library", 0, "ZCInitialise: started <status>", StartLibraryAction},
    {"stop-library", 0, "ZCUninitialise: stopped <status>", StopLibraryAction},
};

void Usage() {
    std::fputs("usage: zc_peer ACTION ARGS... [ACTION ARGS...]...\n", stderr);
    for (const Action& action : kActions) std::fprintf(stderr, "  %s %s\n", action.name, action.usage);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) {
        Usage();
        return 2;
    }
    for (size_t at = 0; at < words.size();) {
        const Action* action = nullptr;
        for (const Action& candidate : kActions) {
            if (words[at] == candidate.name) action = &candidate;
        }
        if (!action || at + 1 + action->arity > words.size()) {
            Say("error bad step " + words[at]);
            Usage();
            return 2;
        }
        action->run(Args(words).subspan(at + 1, action->arity));
        at += 1 + action->arity;
    }
    return 0;
}
