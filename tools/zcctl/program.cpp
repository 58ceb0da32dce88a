// SPDX-License-Identifier: MIT
#include "program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"

extern char** environ;

namespace zcctl {

int RunProgram(const std::vector<std::string>& args, std::string* out, const ProgramOptions& options) {
    // posix_spawnp wants a null-terminated array of char*. The pointers borrow the strings in
    // args, which stay alive for the whole call.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    if (out) {
        // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its
        // stdout does not carry the flag.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            throw Failure("cannot make a pipe: " + std::string(std::strerror(errno)));
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    } else {
        // What it would print is not ours to show on our stdout.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (options.quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child now holds its own write end. With ours still open, the read loop below would never
    // see end of file.
    if (out) ::close(pipe_fds[1]);
    // posix_spawnp returns the error number itself, so strerror is given spawned and not errno.
    if (spawned != 0) {
        if (out) ::close(pipe_fds[0]);
        throw Failure("cannot run " + args[0] + ": " + std::strerror(spawned) + options.hint);
    }
    if (out) {
        char buffer[4096];
        ssize_t n;
        // Drains the pipe before waiting: a child with more output than the pipe holds would block
        // on writing and never exit. A read interrupted by a signal is repeated.
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) out->append(buffer, static_cast<size_t>(n));
        ::close(pipe_fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // An exit with code 3 gives 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zcctl
