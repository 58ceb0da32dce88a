// SPDX-License-Identifier: MIT
// zcctl plot: the drawing lives in the Python binding (zurocontrol.plot),
// whose computation the settings app shares; this finds an interpreter and
// the module and hands over to them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "session.h"

namespace zcctl {

namespace {

bool IsExecutable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string SelfPath() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    path.resize(static_cast<size_t>(n));
    return path;
}

// ZC_PYTHON, else Debian's own python3 (the one its python3-* packages serve),
// else the first python3 on PATH.
std::string FindPython() {
    if (const char* named = std::getenv("ZC_PYTHON"); named && *named) {
        if (!IsExecutable(named))
            throw Failure(std::string("plot: ZC_PYTHON names ") + named + ", which cannot be run");
        return named;
    }
    if (IsExecutable("/usr/bin/python3")) return "/usr/bin/python3";
    if (const char* path = std::getenv("PATH")) {
        std::string dirs = path;
        for (size_t at = 0; at <= dirs.size();) {
            const size_t colon = std::min(dirs.find(':', at), dirs.size());
            const std::string candidate = (colon == at ? std::string(".") : dirs.substr(at, colon - at)) + "/python3";
            if (IsExecutable(candidate)) return candidate;
            at = colon + 1;
        }
    }
    throw Failure("plot: python3 is needed to draw and was not found; install python3-zurocontrol "
                  "(with python3-matplotlib and python3-numpy), or set ZC_PYTHON");
}

// Where the zurocontrol package lies beside this zcctl, for installs under a
// prefix python3 does not search and for the build tree; nothing when python3
// finds it by itself (Debian's /usr/lib/python3/dist-packages).
std::vector<std::string> ModuleDirectories(const std::string& self) {
    std::vector<std::string> found;
    const std::string bin = self.substr(0, self.find_last_of('/'));
    for (const std::string& candidate : {bin + "/../lib/python3/dist-packages", bin + "/../../python"})
        if (IsDirectory(candidate + "/zurocontrol")) found.push_back(candidate);
    return found;
}

}  // namespace

int RunPlot(const Options& opts) {
    if (opts.current == !opts.output.empty())
        throw Failure(opts.current ? "plot: give a PACKAGE or --current, not both"
                                   : "plot: give a PACKAGE (and a KEY) or --current",
                      kExitUsage);
    if (opts.current && !opts.key.empty()) throw Failure("plot: a KEY goes with a PACKAGE", kExitUsage);
    if (opts.output_file.empty() && !opts.json)
        throw Failure("plot: give -o FILE.png or FILE.svg, or --json", kExitUsage);

    const std::string python = FindPython();
    const std::string self = SelfPath();
    std::vector<std::string> args = {python, "-m", "zurocontrol.plot"};
    if (opts.current) {
        args.push_back("--current");
        if (!opts.scan.empty()) args.insert(args.end(), {"--scan", AbsolutePath(opts.scan)});
    } else {
        args.insert(args.end(), {"--package", AbsolutePath(opts.output)});
        if (!opts.key.empty()) args.insert(args.end(), {"--key", opts.key});
    }
    if (!opts.output_file.empty()) args.insert(args.end(), {"--output", AbsolutePath(opts.output_file)});
    if (opts.json) args.push_back("--json");

    // The module reads the catalogue and the selection through zcctl: this one.
    if (!self.empty()) ::setenv("ZC_ZCCTL", self.c_str(), 1);
    std::string path;
    for (const std::string& dir : ModuleDirectories(self)) path += (path.empty() ? "" : ":") + dir;
    if (const char* old = std::getenv("PYTHONPATH"); old && *old) path += (path.empty() ? "" : ":") + std::string(old);
    if (!path.empty()) ::setenv("PYTHONPATH", path.c_str(), 1);

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(python.c_str(), argv.data());
    throw Failure("plot: cannot run " + python + ": " + std::strerror(errno));
}

}  // namespace zcctl
