// SPDX-License-Identifier: MIT
// zcctl pack: writes a package with minizip's zip API, then checks it with
// the same rules as zcctl check before it takes OUTPUT's place.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "commands.h"
#include "errors.h"
#include "files.h"
#include "host/ascii.h"
#include "package_check.h"
#include "session.h"
#include "zip_writer.h"

namespace zcctl {

namespace fs = std::filesystem;

namespace {

// Gathers the version member, the descriptions and the data files into one list, writes them in
// that order to a temporary file, checks that file and only then commits it over OUTPUT. Each
// input is named, compared with the members before it and read into memory before the zip is
// begun, so a refused argument ends the command with nothing packed. A failed check stops the
// commit unless --force is given, and then its report follows the summary.
struct Member : ZipMember {
    std::string source;  // file it comes from; empty for Version.txt
};

// A failed stat does not fail the read: the time is then 0, which never raises the version
// member's time.
std::string ReadWhole(const std::string& path, time_t* mtime) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("pack: cannot read " + path + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Failure("pack: cannot read " + path);
    struct stat st {};
    *mtime = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    return bytes;
}

}  // namespace

int RunPack(const Options& opts) {
    const std::string output = AbsolutePath(opts.output);
    std::vector<Member> members;
    // Stays first, since the lambda below reaches it through front(). Its time starts at 0 and
    // rises to the newest input's: files stamped 100 and 300 leave it at 300.
    members.push_back(Member{{"Version.txt", "1.0", 0}, ""});
    auto add = [&](const std::string& file, bool description) {
        Member m;
        m.source = file;
        m.name = fs::path(file).filename().string();
        if (description && m.name.find(".zuf") == std::string::npos && m.name.find(".ZUF") == std::string::npos)
            throw Failure("pack: " + file + ": a description's name must contain .zuf or .ZUF, or the installer "
                          "does not read it",
                          kExitUsage);
        if (m.name.size() >= 256) throw Failure("pack: " + file + ": member names have at most 255 characters", kExitUsage);
        // Directories are already stripped, so a/room.zuf and b/ROOM.ZUF collide, as does any
        // input called version.txt.
        for (const Member& other : members)
            if (zc::EqualFolded(other.name, m.name))
                throw Failure("pack: two members named " + m.name + " (" + (other.source.empty() ? "the version member" : other.source) +
                                  " and " + file + "); names are compared without regard to case",
                              kExitUsage);
        m.bytes = ReadWhole(file, &m.mtime);
        if (m.bytes.size() > 0xFFFFFFFFull) throw Failure("pack: " + file + " is larger than a package member can be");
        members.front().mtime = std::max(members.front().mtime, m.mtime);
        members.push_back(std::move(m));
    };
    for (const std::string& d : opts.descriptions) add(d, true);
    for (const std::string& d : opts.data) add(d, false);

    // Written beside OUTPUT and renamed over it, so that OUTPUT is never
    // seen half written.
    ReplacementFile temporary(output);
    {
        // The block ends the writer's life before the check opens the same path.
        ZipWriter zip(temporary.path(), "pack");
        for (const Member& m : members) zip.Add(m);
        zip.Finish();
    }

    PackageCheck check = CheckPackage(temporary.path());
    if (!check.ok() && !opts.force) {
        // The check ran on the temporary file; the report should name the file the user asked for.
        check.path = output;
        PrintCheck(check, std::cerr);
        throw Failure("pack: " + output + " not written: the package would not pass zcctl check (--force writes it anyway)");
    }
    // With a failing check this is reached only under --force.
    temporary.Commit();

    size_t entries = check.entries.size();
    std::cout << "wrote " << output << ": " << opts.descriptions.size()
              << (opts.descriptions.size() == 1 ? " description, " : " descriptions, ") << opts.data.size()
              << (opts.data.size() == 1 ? " data file, " : " data files, ") << entries
              << (entries == 1 ? " entry" : " entries") << "\n";
    if (!check.ok()) {
        check.path = output;
        PrintCheck(check, std::cerr);
    }
    return kExitOk;
}

}  // namespace zcctl
