// SPDX-License-Identifier: MIT
// zcctl deb: filter packages shipped as a Debian package, so that apt and
// the configuration management a site already has deploy them; and zcctl
// sync, which the zcctl package's dpkg trigger runs when such a package is
// installed or removed, so that the machine catalogue follows the files.
//
// A filter .deb puts its .zcf files in a folder of its own below
// /usr/share/zurocontrol/filters (two such packages can never claim the
// same file) and depends on zcctl, whose trigger watches that folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "causes.h"
#include "commands.h"
#include "errors.h"
#include "host/ascii.h"
#include "package_check.h"
#include "program.h"
#include "session.h"
#include "store.h"
#include "zurocontrol.h"

namespace zcctl {

namespace fs = std::filesystem;

namespace {

// The leading slash is part of the installed path. RunDeb cuts it off with substr(1) where it
// needs the path relative to the staging directory.
constexpr const char* kFiltersDirectory = "/usr/share/zurocontrol/filters";
constexpr const char* kNamePrefix = "zurocontrol-filters-";
// The library records a package by its full path in 260 bytes.
constexpr size_t kMaxPackagePath = 259;

struct DebOptions {
    std::string output_dir;
    std::vector<std::string> packages;
    std::string name;
    std::string version;
    std::string maintainer;
    std::string copyright;
    bool force = false;
};

struct SyncOptions {
    std::string directory;
};

// A value as a one-line message quotes it: control characters as "?".
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a
    // signed char and would be replaced as if they were below 0x20.
    for (unsigned char c : text) quoted += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    return quoted + "\"";
}

// The length must exceed four, so a file called just ".zcf" does not count. Case is ignored:
// "A.ZCF" does count.
bool EndsWithZcf(const std::string& name) {
    return name.size() > 4 && zc::EqualFolded(name.substr(name.size() - 4), ".zcf");
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// Debian's rules for a package name (lower-case letters, digits, "+", "-",
// "."; an alphanumeric first), with our prefix and a part after it.
std::string NameRefusal(const std::string& name) {
    // Like the other refusal functions, this returns an empty string for a good value and
    // otherwise a phrase that RunDeb puts behind the quoted value. Refusing the bare prefix here
    // guarantees that part below has a first character.
    if (name.rfind(kNamePrefix, 0) != 0 || name.size() == std::strlen(kNamePrefix))
        return "must be " + std::string(kNamePrefix) + "NAME";
    if (name.size() > 100) return "is longer than 100 characters";
    const std::string part = name.substr(std::strlen(kNamePrefix));
    if (!IsLowerAlnum(part[0])) return "must go on with a lower-case letter or a digit after " + std::string(kNamePrefix);
    for (char c : part)
        if (!IsLowerAlnum(c) && c != '+' && c != '-' && c != '.')
            return "may hold only lower-case letters, digits, \"+\", \"-\" and \".\"";
    return {};
}

// A Debian version without an epoch (its colon has no place in a file
// name): an upstream part that starts with a digit, then at most one
// "-revision"; letters, digits, ".", "+" and "~" besides.
std::string VersionRefusal(const std::string& version) {
    // Has to come first, since version[0] is read below.
    if (version.empty() || version.size() > 64) return "must have 1 to 64 characters";
    // The colon passes this loop on purpose, so that the next check can answer with the more
    // precise message about epochs.
    for (char c : version)
        if (!IsAlnum(c) && c != '.' && c != '+' && c != '~' && c != '-' && c != ':')
            return "may hold only letters, digits, \".\", \"+\", \"~\" and one \"-\"";
    if (version.find(':') != std::string::npos) return "may not have an epoch (\"N:\")";
    if (version[0] < '0' || version[0] > '9') return "must start with a digit";
    const size_t dash = version.find('-');
    // "1.0-1" passes; "1.0-" has nothing after the dash and "1-2-3" has a second one, so both are
    // refused.
    if (dash != std::string::npos && (version.find('-', dash + 1) != std::string::npos || dash + 1 == version.size()))
        return "may hold at most one \"-\", followed by the Debian revision";
    return {};
}

// "Full Name <address>", on one line.
std::string MaintainerRefusal(const std::string& maintainer) {
    // A line break here would start a new line in the control file and the change log, where the
    // maintainer is inserted as it stands.
    for (unsigned char c : maintainer)
        if (c < 0x20 || c == 0x7f) return "holds a control character";
    const size_t open = maintainer.find('<');
    // The "<" must be at index 2 or later, with a space before it, which leaves at least one
    // character for the name. The ">" must be the last character, and neither bracket may occur
    // twice.
    if (open == std::string::npos || open < 2 || maintainer[open - 1] != ' ' || maintainer.back() != '>' ||
        maintainer.find('<', open + 1) != std::string::npos || maintainer.find('>') != maintainer.size() - 1)
        return "must be \"Full Name <address>\"";
    // Takes what is between the brackets. In a text of 7 characters with "<" at index 2, that is 7
    // - 2 - 2 = 3 characters from index 3.
    const std::string address = maintainer.substr(open + 1, maintainer.size() - open - 2);
    // Needs at least one character on each side of the first "@".
    const size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size() || address.find(' ') != std::string::npos ||
        address.find(',') != std::string::npos)
        return "must end in an e-mail address between \"<\" and \">\"";
    // A comma inside the address was already refused above with the address message, so this one
    // concerns the name.
    if (maintainer.find(',') != std::string::npos) return "may not hold a comma (it would name two maintainers)";
    return {};
}

// The name a package gets in the .deb: its own, if a plain file name.
std::string FileNameRefusal(const std::string& name) {
    // Passing this check means at least five characters, so name[0] below exists. The name later
    // goes unescaped into the control file, the change log and the md5sum arguments, which the
    // narrow character set allows.
    if (!EndsWithZcf(name)) return "its name must end in \".zcf\"";
    if (name[0] == '.' || name[0] == '-') return "its name may not start with \".\" or \"-\"";
    for (char c : name)
        if (!IsAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-')
            return "its name may hold only letters, digits, \".\", \"_\", \"+\" and \"-\"";
    return {};
}

// A directory tree removed again on every path.
class Staging {
public:
    // If this throws, the destructor does not run, but then no directory was made either. The mode
    // is widened because mkdtemp creates the directory as 0700, and it becomes the root of the
    // package tree.
    Staging() {
        std::error_code ec;
        // mkdtemp writes the chosen name over the X's, so it needs a modifiable string.
        std::string pattern = (fs::temp_directory_path(ec) / "zcctl-deb-XXXXXX").string();
        if (ec || !::mkdtemp(pattern.data()))
            throw Failure("deb: cannot create a directory to build the package in: " + std::string(std::strerror(errno)));
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
    }
    // Uses the overload with an error code, because an exception thrown here while another one is
    // unwinding would end the program.
    ~Staging() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A copy would delete the tree while the other object still uses it.
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Makes every directory of relative (0755, whatever the umask).
    std::string Directory(const std::string& relative) const {
        std::string path = root_;
        std::stringstream parts(relative);
        // Works from the top down, since mkdir makes one level at a time: "usr/share" makes "usr",
        // then "usr/share". EEXIST is accepted because several calls share their upper
        // directories.
        for (std::string part; std::getline(parts, part, '/');) {
            path += "/" + part;
            if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
                throw Failure("deb: cannot create " + path + ": " + std::strerror(errno));
            ::chmod(path.c_str(), 0755);
        }
        return path;
    }
    // Writes relative (0644) and lists it for md5sums.
    void File(const std::string& relative, const std::string& bytes, bool listed = true) {
        // The directory must already have been made with Directory(); opening a file does not
        // create it.
        const std::string path = root_ + "/" + relative;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open or write shows up here too, as the stream keeps its error state. The flush
        // brings out errors of data still in the buffer, such as a full disk.
        if (!out.flush()) throw Failure("deb: cannot write " + path);
        out.close();
        ::chmod(path.c_str(), 0644);
        // Files below DEBIAN are passed with listed as false: they are control data, not installed
        // files, so they belong neither in md5sums nor in the installed size.
        if (listed) {
            files_.push_back(relative);
            // Each file is rounded up to whole KiB: 1 and 1024 bytes count as 1, 1025 bytes as 2,
            // an empty file as 0.
            installed_kib_ += (bytes.size() + 1023) / 1024;
        }
    }
    const std::string& root() const { return root_; }
    const std::vector<std::string>& files() const { return files_; }
    size_t installed_kib() const { return installed_kib_; }

private:
    std::string root_;
    std::vector<std::string> files_;
    size_t installed_kib_ = 0;
};

// The parameter what names the kind of file in the error message. An empty file is no error and
// gives an empty string.
std::string ReadFile(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("deb: cannot read " + std::string(what) + " " + path + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Failure("deb: cannot read " + std::string(what) + " " + path);
    return bytes;
}

// gzip -9n: no name, no time stamp, so the same input gives the same bytes.
std::string Gzip(const std::string& bytes) {
    // The zeroed structure makes zlib use its own allocation functions.
    z_stream z{};
    // Window bits of 15 plus 16 select the gzip format instead of the zlib one. Without a call to
    // deflateSetHeader, zlib writes a header with no name and a zero time.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw Failure("deb: zlib failed");
    // deflateBound gives an upper limit for this stream's settings, so one deflate call with
    // Z_FINISH can complete without a loop.
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, Z_FINISH);
    // Cuts the buffer from the bound to the bytes really written. The stream is released before
    // the result is tested, so the failure path frees it as well.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (done != Z_STREAM_END) throw Failure("deb: zlib failed");
    return out;
}

// The time of the build in strftime's format: SOURCE_DATE_EPOCH for a
// reproducible build, otherwise now.
std::string BuildTime(const char* format) {
    time_t when = std::time(nullptr);
    // An empty variable counts as unset. Text that is not a number becomes 0, which is the start
    // of 1970.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) when = std::strtoll(epoch, nullptr, 10);
    struct tm t {};
    // The time is broken down as UTC; the change log format in RunDeb relies on this, since it
    // writes "+0000" as fixed text.
    gmtime_r(&when, &t);
    char text[64];
    std::strftime(text, sizeof text, format, &t);
    return text;
}

// Words wrapped into the lines of a control field's long description.
std::string Wrapped(const std::string& text) {
    // Each line starts with a space, which marks it as a continuation of the control field.
    std::string out, line;
    std::stringstream words(text);
    for (std::string word; words >> word;) {
        // The 72 characters leave out the leading space. After 70 characters a word of 1 still
        // fits (70 + 1 + 1 = 72), a word of 2 does not. A longer single word gets a line of its
        // own and is not split; testing for an empty line avoids a blank line before it.
        if (!line.empty() && line.size() + 1 + word.size() > 72) {
            out += " " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += " " + line + "\n";
    return out;
}

// source is the absolute path the bytes are read from, name the file name inside the package's
// folder. entries comes from the check and is used for the listing and the totals.
struct Shipped {
    std::string source;
    std::string name;
    size_t entries = 0;
};

// Both variables must be set and not empty; with just one of them the result is empty, and RunDeb
// asks for a maintainer.
std::string DefaultMaintainer() {
    const char* name = std::getenv("DEBFULLNAME");
    const char* email = std::getenv("DEBEMAIL");
    if (name && *name && email && *email) return std::string(name) + " <" + email + ">";
    return {};
}

// Options and packages are examined before anything is written. The tree is then staged and built
// into a temporary file, which takes the final name as the last step.
int RunDeb(const DebOptions& opts) {
    if (std::string why = NameRefusal(opts.name); !why.empty())
        throw Failure("deb: the package name " + Quoted(opts.name) + " " + why, kExitUsage);
    if (std::string why = VersionRefusal(opts.version); !why.empty())
        throw Failure("deb: the version " + Quoted(opts.version) + " " + why, kExitUsage);
    const std::string maintainer = opts.maintainer.empty() ? DefaultMaintainer() : opts.maintainer;
    if (maintainer.empty())
        throw Failure("deb: no maintainer: give --maintainer \"Full Name <address>\" (or set DEBFULLNAME and DEBEMAIL)",
                      kExitUsage);
    if (std::string why = MaintainerRefusal(maintainer); !why.empty())
        throw Failure("deb: the maintainer " + Quoted(maintainer) + " " + why, kExitUsage);
    // NameRefusal has made sure that the prefix is there and that something follows it.
    const std::string short_name = opts.name.substr(std::strlen(kNamePrefix));
    const std::string folder = std::string(kFiltersDirectory) + "/" + short_name;

    std::vector<Shipped> shipped;
    bool refused = false;
    for (const std::string& given : opts.packages) {
        const std::string source = AbsolutePath(given);
        Shipped s{source, fs::path(source).filename().string(), 0};
        if (std::string why = FileNameRefusal(s.name); !why.empty())
            throw Failure("deb: " + source + ": " + why, kExitUsage);
        // The 1 is the slash between folder and name. For the short name "demo" the folder has 35
        // bytes, which leaves 259 - 35 - 1 = 223 for the file name.
        if (folder.size() + 1 + s.name.size() > kMaxPackagePath)
            throw Failure("deb: " + folder + "/" + s.name + " would be longer than the " +
                              std::to_string(kMaxPackagePath) + " bytes the catalogue records",
                          kExitUsage);
        // All packages land in one folder whatever directories they came from, so equal file names
        // would overwrite each other.
        for (const Shipped& other : shipped)
            if (zc::EqualFolded(other.name, s.name))
                throw Failure("deb: two packages named " + s.name + " (" + other.source + " and " + source +
                                  "); names are compared without regard to case",
                              kExitUsage);
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) throw Failure("deb: " + source + " is not a regular file");
        PackageCheck check = CheckPackage(source);
        s.entries = check.entries.size();
        // The loop goes on after a bad package, so one run reports them all. With --force the
        // report is still printed, but refused stays false.
        if (!check.ok()) {
            PrintCheck(check, std::cerr);
            refused = refused || !opts.force;
        }
        shipped.push_back(std::move(s));
    }
    if (refused)
        throw Failure("deb: nothing written: a package would not pass zcctl check (--force ships it anyway; the "
                      "trigger then reports it on every machine)");

    const std::string output_dir = AbsolutePath(opts.output_dir);
    std::error_code ec;
    if (!fs::is_directory(output_dir, ec)) throw Failure("deb: " + output_dir + " is not a directory");
    const std::string deb = output_dir + "/" + opts.name + "_" + opts.version + "_all.deb";

    // From here on, every way out of the function, including each throw below, removes the staged
    // tree.
    Staging stage;
    stage.Directory(folder.substr(1));
    size_t entries = 0;
    std::string listing;
    for (const Shipped& s : shipped) {
        // The order of these calls is also the order of the lines in md5sums.
        stage.File(folder.substr(1) + "/" + s.name, ReadFile(s.source, "package"));
        entries += s.entries;
        listing += (listing.empty() ? "" : ", ") + s.name + " (" + std::to_string(s.entries) +
                   (s.entries == 1 ? " filter)" : " filters)");
    }
    const std::string doc = "usr/share/doc/" + opts.name;
    stage.Directory(doc);
    std::string copyright = opts.copyright.empty() ? std::string() : ReadFile(AbsolutePath(opts.copyright), "copyright file");
    if (copyright.empty())
        copyright = "Filter packages for ZuroControl, packaged by " + maintainer + " with zcctl deb.\n\n" +
                    "Copyright " + BuildTime("%Y") + " the authors of the filter packages " + listing +
                    ".\nThey are distributed under their authors' terms.\n";
    stage.File(doc + "/copyright", copyright);
    // A native version (no Debian revision) has Debian's change log only.
    const bool native = opts.version.find('-') == std::string::npos;
    // Version "1.0" gets changelog.gz, "1.0-1" gets changelog.Debian.gz. The layout is fixed by
    // the change log format: changes are indented by two spaces, and the line with the maintainer
    // starts with " -- " and has two spaces before the date.
    stage.File(doc + (native ? "/changelog.gz" : "/changelog.Debian.gz"),
               Gzip(opts.name + " (" + opts.version + ") unstable; urgency=medium\n\n" +
                    "  * Filter packages " + listing + ".\n\n -- " + maintainer + "  " +
                    BuildTime("%a, %d %b %Y %H:%M:%S +0000") + "\n"));
    // lintian takes a one-entry change log of revision 1 for a first upload
    // to Debian, which should close its ITP bug; this one was built here.
    if (opts.version.size() > 2 && opts.version.compare(opts.version.size() - 2, 2, "-1") == 0) {
        // Version "1.0-1" gets here; "1.0-11" does not, since its last two characters are "11".
        stage.Directory("usr/share/lintian/overrides");
        stage.File("usr/share/lintian/overrides/" + opts.name,
                   "# Built with zcctl deb, not uploaded to Debian: no ITP bug to close.\n" + opts.name +
                       ": initial-upload-closes-no-bugs\n");
    }

    // Built once all installed files are staged, as a file added later would be missing from the
    // sums. The "--" ends md5sum's options.
    std::vector<std::string> md5_args{"md5sum", "--"};
    for (const std::string& f : stage.files()) md5_args.push_back(f);
    // md5sum names each file as it is given: relative to the stage.
    std::string md5sums;
    if (RunProgram(md5_args, &md5sums, {stage.root(), false, ""}) != 0) throw Failure("deb: md5sum failed");
    // dpkg-deb takes the package's control data from this directory; it is not installed as part
    // of the file tree.
    stage.Directory("DEBIAN");
    stage.File("DEBIAN/md5sums", md5sums, false);
    // Installed-Size is in KiB and covers the listed files; adding 1 keeps it above zero. The text
    // after "Description:" on the same line is the synopsis, and the wrapped lines below it are
    // the long description.
    const std::string control =
        "Package: " + opts.name + "\nVersion: " + opts.version + "\nArchitecture: all\nMaintainer: " + maintainer +
        "\nInstalled-Size: " + std::to_string(stage.installed_kib() + 1) + "\nDepends: zcctl (>= " + ZCCTL_VERSION +
        ")\nSection: sound\nPriority: optional\nDescription: audio filter packages for ZuroControl (" + short_name + ")\n" +
        Wrapped("Filter packages for ZuroControl: " + listing + ". They go into " + folder +
                ", and zcctl's trigger installs them into the machine-wide catalogue for every user; removing "
                "this package removes them from it again.");
    stage.File("DEBIAN/control", control, false);

    // The temporary file is in the output directory, so the rename stays within one file system
    // and replaces an older .deb of that name in one step.
    std::string temporary = deb + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw Failure("deb: cannot create a file in " + output_dir + ": " + std::strerror(errno));
    ::close(fd);
    // --root-owner-group records root as the owner of the files, so the build does not need to run
    // as root.
    const int built = RunProgram({"dpkg-deb", "--root-owner-group", "-Zxz", "--build", stage.root(), temporary}, nullptr,
                                  {"", false, " (Debian: dpkg)"});
    // The conditions run from left to right and stop at the first failure, so the rename happens
    // only after a good build. The chmod is needed because mkstemp creates the file as 0600. On
    // failure the temporary file goes and an existing .deb keeps its contents.
    if (built != 0 || ::chmod(temporary.c_str(), 0644) != 0 || ::rename(temporary.c_str(), deb.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw Failure("deb: dpkg-deb could not build " + deb);
    }
    std::cout << "wrote " << deb << ": " << shipped.size() << (shipped.size() == 1 ? " package, " : " packages, ")
              << entries << (entries == 1 ? " filter" : " filters") << ", installed into " << folder << "\n";
    return kExitOk;
}

// The slash after the directory is required: "/a/filters2/x.zcf" is not below "/a/filters",
// although the text matches so far. At least one character must follow the slash, and directory
// itself should come without a trailing one.
bool Below(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() + 1 && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

// Entries whose package lies below directory and is gone.
size_t GoneEntries(const std::string& directory) {
    // Counts entries, not packages: a missing package with three entries adds 3. The catalogue is
    // read anew on each call, which lets RunSync compare the state before and after.
    size_t gone = 0;
    for (const CatalogueEntry& e : ReadCatalogue().entries) {
        std::optional<RegValue> path = FindValue(e.values, "ZCFPath");
        // Without a path stored as a string there is nothing to compare, so such an entry is not
        // counted.
        if (!path || path->type != zc::kRegSz) continue;
        const std::string package = TextOf(path->data);
        std::error_code ec;
        if (Below(package, directory) && !fs::exists(package, ec)) ++gone;
    }
    return gone;
}

// The order matters: list the files, count the gone entries, start the library, install, stop it,
// and count again.
int RunSync(const SyncOptions& opts) {
    const std::string directory = AbsolutePath(opts.directory);
    std::vector<std::string> packages;
    std::error_code ec;
    // A missing directory leaves the list empty and is no error, so the entries of removed
    // packages are still dropped after the last one has taken the folder with it.
    if (fs::is_directory(directory, ec)) {
        // Links are not followed: only what a package put there counts.
        for (fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            // is_regular_file looks at the target of a link, so links need the second test to be
            // left out.
            if (it->is_regular_file(ec) && !it->is_symlink(ec) && EndsWithZcf(it->path().filename().string()))
                packages.push_back(it->path().string());
        }
        // Failing to open the directory or to step to the next item ends the loop and is reported
        // here, before anything is installed from a partial list.
        if (ec) throw Failure("sync: cannot list " + directory + ": " + ec.message());
    }
    // Directory order is not defined; sorting makes the order of installation, and of the
    // messages, the same for the same files.
    std::sort(packages.begin(), packages.end());

    // Must be taken before the library starts, since its start already removes such entries and
    // the difference would be lost.
    const size_t gone_before = GoneEntries(directory);
    // The start's audit removes the entries of every package that is gone.
    LibrarySession library("");
    size_t installed = 0, failed = 0;
    for (const std::string& package : packages) {
        const int32_t status = InstallFilters(package.c_str(), nullptr, 1);
        // A package that fails is counted and reported, and the loop goes on with the next one.
        if (status == StatusOk) {
            ++installed;
            continue;
        }
        ++failed;
        std::cerr << "zcctl: sync: " << package << " not installed: " << DescribeStatus(status)
                  << (status == StatusRegistryError ? MachineCatalogueCause() : "")
                  << "; zcctl check " << package << " shows why\n";
    }
    // Stopped explicitly rather than at the end of the scope, so the counts below are taken after
    // the library has finished.
    library.Stop();
    const size_t gone_after = GoneEntries(directory);
    size_t entries = 0;
    // Counts every entry that points below the directory, including any whose package is gone.
    for (const CatalogueEntry& e : ReadCatalogue().entries) {
        std::optional<RegValue> path = FindValue(e.values, "ZCFPath");
        if (path && path->type == zc::kRegSz && Below(TextOf(path->data), directory)) ++entries;
    }
    // The smaller value is subtracted because the counts are unsigned: 3 before and 1 after give
    // 2, while 1 before and 2 after give 0 instead of wrapping round.
    const size_t removed = gone_before - std::min(gone_before, gone_after);
    std::cout << "sync " << directory << ": " << installed << " of " << packages.size()
              << (packages.size() == 1 ? " package" : " packages") << " installed, " << entries
              << (entries == 1 ? " entry" : " entries") << " from there in the catalogue, " << removed
              << (removed == 1 ? " entry" : " entries") << " of packages gone from there removed\n";
    // Entries left over are a failure even if every package was installed. The summary is printed
    // first, so it is seen in this case too.
    if (gone_after > 0)
        throw Failure("sync: " + std::to_string(gone_after) + " entries of packages gone from " + directory +
                      " are still in the catalogue");
    return failed ? kExitFailure : kExitOk;
}

}  // namespace

// Parsing does not run the commands: each callback stores a function in opts.run for the caller to
// start. opts is captured by reference, so it must outlive the parsing of app.
void AddDebCommands(CLI::App& app, Options& opts) {
    // The options live as long as the command tree: the callbacks own them.
    auto deb_opts = std::make_shared<DebOptions>();
    auto* deb = app.add_subcommand(
        "deb", "Build a Debian package (.deb, Architecture all) that installs filter packages for every user");
    // Positional arguments are filled in the order they are added, so the single OUTPUT_DIR has to
    // come before the list of packages.
    deb->add_option("OUTPUT_DIR", deb_opts->output_dir, "Directory to write NAME_VERSION_all.deb into")->required();
    deb->add_option("PACKAGE", deb_opts->packages, "Filter packages (.zcf) to ship")->required()->type_name("PACKAGE");
    deb->add_option("--name", deb_opts->name, "Debian package name: zurocontrol-filters- and a name of your own")
        ->required()
        ->type_name("NAME");
    deb->add_option("--version", deb_opts->version, "Debian version, e.g. 1.0 or 2.1-1 (no epoch)")
        ->required()
        ->type_name("VERSION");
    deb->add_option("--maintainer", deb_opts->maintainer,
                    "\"Full Name <address>\"; by default from DEBFULLNAME and DEBEMAIL")
        ->type_name("TEXT");
    deb->add_option("--copyright", deb_opts->copyright, "The packages' copyright and licence text, shipped as is")
        ->type_name("FILE")
        ->check(CLI::ExistingFile);
    deb->add_flag("--force", deb_opts->force, "Ship packages even when zcctl check finds errors in them");
    deb->footer(
        "Each package is checked as by zcctl check; with errors nothing is written (unless --force). The packages "
        "go into /usr/share/zurocontrol/filters/NAME/; the .deb depends on zcctl, whose dpkg trigger runs zcctl "
        "sync on that folder when such a package is installed, upgraded or removed, so the machine catalogue "
        "gains or loses their entries for every user. Needs dpkg-deb and md5sum. The library is not started.");
    // The inner function holds its own copy of the shared pointer, so the parsed options still
    // exist when RunDeb is called later.
    deb->callback([&opts, deb_opts] { opts.run = [deb_opts] { return RunDeb(*deb_opts); }; });

    auto sync_opts = std::make_shared<SyncOptions>();
    auto* sync = app.add_subcommand(
        "sync", "Install every package below a folder and drop the entries of packages gone from it");
    sync->add_option("DIRECTORY", sync_opts->directory,
                     "The folder, e.g. /usr/share/zurocontrol/filters (a missing one holds nothing)")
        ->required();
    sync->footer(
        "Installs every *.zcf below DIRECTORY (links are not followed), replacing entries of the same key; a "
        "package that does not install is reported and the others are installed all the same (exit status 1). "
        "The start of the library removes the entries of packages that are gone. The zcctl package's dpkg "
        "trigger runs it as root on /usr/share/zurocontrol/filters.");
    sync->callback([&opts, sync_opts] { opts.run = [sync_opts] { return RunSync(*sync_opts); }; });
}

}  // namespace zcctl
