// SPDX-License-Identifier: MIT
// The peer-process runner on Windows: CreateProcess with its standard input
// and output on anonymous pipes. The pipe ends are kept as C runtime file
// descriptors (the header's in_fd_/out_fd_); the process handle, which a
// pid alone cannot stand for on Windows, is kept beside the Peer.
#include "support/peer.h"

#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/win32/windows_api.h"

namespace zc::test {

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    HANDLE process = nullptr;
    int killed_by = 0;  // the signal Kill() stood for, once it terminated the child
};

// Process handles by Peer.
std::mutex g_children_mutex;
std::map<const Peer*, Child> g_children;

Child* FindChild(const Peer* peer) {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    auto it = g_children.find(peer);
    return it == g_children.end() ? nullptr : &it->second;
}

// SIGKILL, which the Windows headers do not define.
constexpr int kSigKill = 9;

// Terminated by Kill(signal): the exit code a POSIX shell would show.
UINT KilledExitCode(int signal) { return 128u + static_cast<UINT>(signal); }

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::string& line, const std::string& arg) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        line += arg[i];
    }
    line += '"';
}

struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const { return _stricmp(a.c_str(), b.c_str()) < 0; }
};

// This process's environment with env applied (an empty value removes the
// variable), as a CreateProcess block: sorted by name, case-insensitively.
std::string EnvironmentBlock(const Peer::Options& options) {
    std::map<std::string, std::string, NameLess> variables;
    char* strings = options.clean_env ? nullptr : GetEnvironmentStringsA();
    if (strings) {
        for (const char* entry = strings; *entry; entry += std::strlen(entry) + 1) {
            // Entries such as "=C:=C:\dir" keep their leading '=' in the name.
            const char* eq = std::strchr(entry + 1, '=');
            if (eq) variables[std::string(entry, eq)] = eq + 1;
        }
        FreeEnvironmentStringsA(strings);
    }
    for (const auto& [name, value] : options.env) {
        if (value.empty()) variables.erase(name);
        else variables[name] = value;
    }
    std::string block;
    for (const auto& [name, value] : variables) {
        block += name + "=" + value;
        block += '\0';
    }
    block += '\0';
    return block;
}

std::string ErrorText(DWORD error) { return "error " + std::to_string(error); }

Peer::Exit Decode(DWORD code, int killed_by) {
    Peer::Exit exit;
    if (killed_by != 0 && code == KilledExitCode(killed_by)) {
        exit.signal = killed_by;
    } else {
        exit.exited = true;
        exit.code = static_cast<int>(code);
    }
    return exit;
}

}  // namespace

// The peer is built beside the test executables; a build path recorded at
// configure time may be one the running system cannot name (a cross build).
std::string Peer::PeerPath() {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        std::string path(self, length);
        const size_t slash = path.find_last_of("\\/");
        if (slash != std::string::npos) {
            path = path.substr(0, slash + 1) + "zc_peer.exe";
            if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
        }
    }
#ifdef ZC_PEER_PATH
    return ZC_PEER_PATH;
#else
    return {};
#endif
}

Peer::~Peer() {
    Child* child = FindChild(this);
    if (child) {
        if (!exit_) {
            TerminateProcess(child->process, KilledExitCode(kSigKill));
            WaitForSingleObject(child->process, INFINITE);
        }
        CloseHandle(child->process);
        std::lock_guard<std::mutex> lock(g_children_mutex);
        g_children.erase(this);
    }
    if (in_fd_ >= 0) _close(in_fd_);
    if (out_fd_ >= 0) _close(out_fd_);
}

void Peer::Start(const std::string& program, const std::vector<std::string>& args, const Options& options) {
    if (program.empty()) {
        ADD_FAILURE() << "no peer program was built";
        return;
    }
    if (options.uid || options.capture_stderr) {
        ADD_FAILURE() << "another user and a captured standard error are for POSIX peers only";
        return;
    }
    // The child's ends are inherited, ours are not.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe: " << ErrorText(GetLastError());
        return;
    }
    if (!CreatePipe(&out_read, &out_write, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe: " << ErrorText(GetLastError());
        CloseHandle(in_read);
        CloseHandle(in_write);
        return;
    }
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

    std::string command_line;
    AppendQuoted(command_line, program);
    for (const std::string& arg : args) AppendQuoted(command_line, arg);
    std::string environment = EnvironmentBlock(options);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const BOOL created = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                                        environment.data(), options.cwd.empty() ? nullptr : options.cwd.c_str(),
                                        &startup, &info);
    const DWORD error = GetLastError();
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!created) {
        ADD_FAILURE() << "cannot start " << program << ": " << ErrorText(error);
        CloseHandle(in_write);
        CloseHandle(out_read);
        return;
    }
    CloseHandle(info.hThread);
    {
        std::lock_guard<std::mutex> lock(g_children_mutex);
        g_children[this] = Child{info.hProcess, 0};
    }
    pid_ = static_cast<pid_t>(info.dwProcessId);
    in_fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(in_write), _O_WRONLY | _O_BINARY);
    out_fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(out_read), _O_RDONLY | _O_BINARY);
}

// Anonymous pipes cannot be polled: the pipe is peeked until it holds
// something, its writer is gone, or the time is up.
bool Peer::Pump(std::chrono::milliseconds timeout) {
    if (out_fd_ < 0) return false;
    const Clock::time_point deadline = Clock::now() + timeout;
    HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(out_fd_));
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) break;  // ERROR_BROKEN_PIPE
        if (available > 0) {
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(pipe, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) ||
                got == 0)
                break;
            out_.append(chunk, got);
            return true;
        }
        if (Clock::now() >= deadline) return true;
        Sleep(1);
    }
    _close(out_fd_);
    out_fd_ = -1;
    return false;
}

bool Peer::WriteLine(const std::string& line) {
    if (in_fd_ < 0) return false;
    HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(in_fd_));
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!WriteFile(pipe, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) ||
            written == 0)
            return false;
        done += written;
    }
    return true;
}

void Peer::CloseInput() {
    if (in_fd_ >= 0) _close(in_fd_);
    in_fd_ = -1;
}

// Windows has no signals between processes: any signal ends the child at
// once, as SIGKILL would, and Wait() reports it as killed by that signal.
void Peer::Kill(int signal) {
    Child* child = FindChild(this);
    if (!child || exit_) return;
    if (TerminateProcess(child->process, KilledExitCode(signal))) child->killed_by = signal;
}

Peer::Exit Peer::Wait(std::chrono::milliseconds timeout) {
    if (exit_) return *exit_;
    Child* child = FindChild(this);
    if (!child) return Exit{};
    const DWORD waited = WaitForSingleObject(child->process, static_cast<DWORD>(timeout.count()));
    bool timed_out = false;
    if (waited == WAIT_TIMEOUT) {
        TerminateProcess(child->process, KilledExitCode(kSigKill));
        WaitForSingleObject(child->process, INFINITE);
        child->killed_by = kSigKill;
        timed_out = true;
    } else if (waited != WAIT_OBJECT_0) {
        return Exit{};
    }
    DWORD code = 0;
    GetExitCodeProcess(child->process, &code);
    Exit exit = Decode(code, child->killed_by);
    exit.timed_out = timed_out;
    exit_ = exit;
    return exit;
}

}  // namespace zc::test
