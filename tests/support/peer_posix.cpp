// SPDX-License-Identifier: MIT
#include "support/peer.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

// Runs a child process on pipes. Launch makes the pipes, lets a callable spawn or fork the child
// on them, and keeps the parent's ends in the members. Pump polls both output pipes, appends to
// out_ and err_, and sets a descriptor to -1 at its end, which tells the readers that the stream
// is over. Wait reaps the child and stores the result in exit_; Kill and the destructor check
// exit_ first, because the system may give a reaped pid to another process. A peer that failed to
// start keeps -1 in pid_ and its descriptors.
extern char** environ;

namespace zc::test {

namespace {

using Clock = std::chrono::steady_clock;

// Exactly one form is filled in: exit status 2 gives exited and code 2, while death by SIGKILL
// leaves exited false and code -1 and sets signal to 9.
Peer::Exit Decode(int status) {
    Peer::Exit exit;
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

// Both ends close on exec; the child's end is put in place by a dup.
bool Pipe(int ends[2]) {
    // Without close-on-exec, a program started later would inherit our write end, and CloseInput
    // would no longer end the earlier child's input.
    if (pipe2(ends, O_CLOEXEC) == 0) return true;
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return false;
}

void CloseBoth(int ends[2]) {
    close(ends[0]);
    close(ends[1]);
}

// The child's environment as "NAME=value" texts.
std::vector<std::string> Environment(const Peer::Options& options) {
    std::map<std::string, std::string> variables;
    if (!options.clean_env) {
        for (char** e = environ; *e; ++e) {
            const char* eq = std::strchr(*e, '=');
            // Split at the first '=', so "A=b=c" is the variable A with the value "b=c".
            if (eq) variables[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value.empty()) variables.erase(name);
        else variables[name] = value;
    }
    std::vector<std::string> text;
    for (const auto& [name, value] : variables) text.push_back(name + "=" + value);
    return text;
}

// The pointers lead into texts, which must stay alive and unchanged while they are used. The
// closing null is the end mark that exec expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Puts the child's ends of the pipes in place of its standard streams (err
// only where captured) and closes every end of ours. Async-signal-safe.
void TakeChildEnds(const int in[2], const int out[2], const int err[2]) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err[1] >= 0) dup2(err[1], 2);
    // A child that kept the write end of its own input would never see that input end.
    close(in[1]);
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
}

// Becomes the user (group 65534) or ends the child with 125.
void SwitchUser(const std::optional<uint32_t>& uid) {
    // The order matters: once setuid has given up root, the groups can no longer be changed.
    if (uid && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(*uid) != 0)) _exit(125);
}

}  // namespace

std::string Peer::PeerPath() {
#ifdef ZC_PEER_PATH
    return ZC_PEER_PATH;
#else
    return {};
#endif
}

Peer::~Peer() {
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {in_fd_, out_fd_, err_fd_})
        if (fd >= 0) close(fd);
}

void Peer::Start(const std::string& program, const std::vector<std::string>& args, const Options& options) {
    if (program.empty()) {
        ADD_FAILURE() << "no peer program was built";
        return;
    }
    // The texts and pointer arrays are locals that the lambda uses by reference; Launch calls it
    // before returning, so they live long enough.
    std::vector<std::string> env_text = Environment(options);
    std::vector<char*> envp = Pointers(env_text);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = Pointers(argv_text);

    Launch(program, options, [&](const int in[2], const int out[2], const int err[2], pid_t* pid) {
        if (!options.uid) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // The copy made by dup2 does not close on exec, while the original pipe ends do, so no
            // close actions are needed.
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            if (err[1] >= 0) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
            if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
            const int rc = posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&actions);
            return rc;
        }
        // As another user: fork, switch, then exec the program opened while
        // still ourselves. Only async-signal-safe calls in the child.
        const int file = open(program.c_str(), O_RDONLY | O_CLOEXEC);
        // Reported from the parent before any fork, so a program that cannot be opened is a start
        // failure and not exit code 126.
        if (file < 0) return errno;
        *pid = fork();
        if (*pid == 0) {
            TakeChildEnds(in, out, err);
            SwitchUser(options.uid);
            if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(125);
            fexecve(file, argv.data(), envp.data());
            _exit(126);
        }
        // errno is saved first, since close may overwrite it.
        const int rc = *pid < 0 ? errno : 0;
        close(file);
        return rc;
    });
}

Peer::Peer(const std::function<int()>& body, const Options& options) {
    Launch("a forked child", options, [&](const int in[2], const int out[2], const int err[2], pid_t* pid) {
        // Nothing buffered may be written twice.
        std::fflush(nullptr);
        *pid = fork();
        if (*pid == 0) {
            TakeChildEnds(in, out, err);
            SwitchUser(options.uid);
            // Only the low 8 bits reach Wait: a result of 256 is read as 0, and -1 as 255.
            const int code = body();
            std::fflush(nullptr);
            // _exit skips the exit handlers and static destructors copied from the test process,
            // which is why the flush before it is explicit.
            _exit(code);
        }
        return *pid < 0 ? errno : 0;
    });
}

void Peer::Launch(const std::string& what, const Options& options, const Spawn& spawn) {
    int in[2], out[2], err[2] = {-1, -1};
    if (!Pipe(in)) return;
    if (!Pipe(out)) {
        CloseBoth(in);
        return;
    }
    if (options.capture_stderr && !Pipe(err)) {
        CloseBoth(in);
        CloseBoth(out);
        return;
    }
    pid_t pid = -1;
    const int rc = spawn(in, out, err, &pid);
    // The child's ends must be closed here: while we held out[1], reading out[0] would never
    // report the end of output.
    close(in[0]);
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << what << ": " << std::strerror(rc);
        close(in[1]);
        close(out[0]);
        if (err[0] >= 0) close(err[0]);
        return;
    }
    pid_ = pid;
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    // A peer that exits early must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
}

bool Peer::Pump(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {out_fd_, err_fd_})
        if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    if (count == 0) return false;
    const int ready = poll(fds, count, static_cast<int>(timeout.count()));
    // An interrupted poll leaves revents at 0, so the loop reads nothing and the caller simply
    // tries again.
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; i < count; ++i) {
        // POLLHUP can come without POLLIN once the writers are gone; the read then returns 0 and
        // the descriptor is closed.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& into = fds[i].fd == out_fd_ ? out_ : err_;
        char chunk[4096];
        // One read per stream and call, at most 4096 bytes, so callers loop: 10000 waiting bytes
        // take at least three calls.
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            into.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(fd);
            fd = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Peer::WriteLine(const std::string& line) {
    if (in_fd_ < 0) return false;
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, hence the loop. With SIGPIPE ignored, a child
        // that is gone shows up as an error and the result is false.
        ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Peer::CloseInput() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
}

void Peer::Kill(int signal) {
    if (pid_ > 0 && !exit_) ::kill(pid_, signal);
}

// Does not read the pipes: a child blocked on a full one would run into the timeout, so Finish
// drains them first.
Peer::Exit Peer::Wait(std::chrono::milliseconds timeout) {
    if (exit_) return *exit_;
    if (pid_ <= 0) return Exit{};
    Clock::time_point deadline = Clock::now() + timeout;
    int status = 0;
    while (true) {
        // Tried before the deadline is checked, so even a timeout of 0 picks up a child that has
        // already ended.
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_ = Decode(status);
            return *exit_;
        }
        if (done < 0 && errno != EINTR) return Exit{};
        if (Clock::now() >= deadline) break;
        timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Exit exit = Decode(status);
    exit.timed_out = true;
    exit_ = exit;
    return exit;
}

}  // namespace zc::test
