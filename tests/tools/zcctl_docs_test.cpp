// SPDX-License-Identifier: MIT
// --help, zcctl help, the manual page and the bash completion all come from
// the one command-line definition.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "zcctl_fixture.h"

namespace zc::test {
namespace {

// The help and manual page tests loop over this list, so a new command is covered by them only
// once it is added here. An entry of two words is a subcommand.
const std::vector<std::string> kCommands = {
    "status", "get", "set", "install", "uninstall", "list", "check", "pack", "watch", "request",
    "reg",    "reg query", "reg set", "reg delete", "help"};

// Splits at any run of white space, so blank lines and trailing spaces vanish and blank text gives
// an empty vector.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

class ZcctlDocs : public ZcctlTest {
protected:
    // What bash offers after the words typed so far (the last one is the one being completed).
    std::string Complete(const std::string& completion, const std::vector<std::string>& words) {
        // The quotes keep an empty last word as an array element of its own, which is how "nothing
        // typed yet" is expressed. A word must not contain a single quote itself, since that would
        // end the quoting.
        std::string array;
        for (const std::string& w : words) array += " '" + w + "'";
        // Plays the part of bash: it fills COMP_WORDS, points COMP_CWORD at the last word, calls
        // the completion function and prints what that left in COMPREPLY. The word list must not
        // be empty, or the index would wrap around.
        const std::string script = "source '" + completion + "'; COMP_WORDS=(" + array +
                                   "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                   "; _zcctl; printf '%s\\n' \"${COMPREPLY[@]}\"";
        // The shell runs in the working directory, so file completion sees the files the test made
        // there.
        const ProcessResult r = zc::test::Run({"/bin/bash", "--norc", "-c", script}, [&] {
            RunOptions options;
            options.cwd = work();
            return options;
        }());
        EXPECT_EQ(r.exit_code, 0) << Show(r);
        // With an empty COMPREPLY, printf still prints one blank line. Words drops it, so no offer
        // at all comes out as the empty string.
        std::vector<std::string> lines = Words(r.out);
        // Sorting makes the result independent of the order the script offers things in, so
        // expected strings must list their words in byte order.
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const std::string& l : lines) out += (out.empty() ? "" : " ") + l;
        return out;
    }
};

TEST_F(ZcctlDocs, EveryCommandHasHelpAndHelpCommandShowsTheSameText) {
    for (const std::string& command : kCommands) {
        SCOPED_TRACE(command);
        // "reg query" is run as "reg query --help" and then as "help reg query". The two outputs
        // must be equal to the byte.
        std::vector<std::string> args = Words(command);
        args.push_back("--help");
        const ProcessResult flag = Zcctl(args);
        ASSERT_EQ(flag.exit_code, kExitOk) << Show(flag);
        EXPECT_NE(flag.out.find("Usage: zcctl " + command), std::string::npos) << flag.out;

        args = Words(command);
        args.insert(args.begin(), "help");
        const ProcessResult help = Zcctl(args);
        ASSERT_EQ(help.exit_code, kExitOk) << Show(help);
        EXPECT_EQ(help.out, flag.out);
    }
    const ProcessResult top = Zcctl({"help"});
    ASSERT_EQ(top.exit_code, kExitOk);
    EXPECT_EQ(top.out, Zcctl({"--help"}).out);
    // The tests below call generate-docs, so the command exists, but the help must not list it.
    EXPECT_EQ(top.out.find("generate-docs"), std::string::npos) << "the generator is not a user command";
    EXPECT_NE(Zcctl({"set", "--help"}).out.find("3 when the value was stored but no installed filter matches"),
              std::string::npos)
        << "set documents its exit codes";
}

// The empty argument list is a usage error too. Each case must also say something on stderr.
TEST_F(ZcctlDocs, UsageErrorsExitWith2) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"get"}, {"get", "room", "extra"}, {"help", "frobnicate"}, {"reg"},
             {"reg", "query", "moon", "K"}, {"status", "--scan", "/no/such/dir"}, {"watch", "extra"}}) {
        const ProcessResult r = Zcctl(args);
        EXPECT_EQ(r.exit_code, kExitUsage) << Show(r);
        EXPECT_NE(r.err, "") << Show(r);
    }
    const ProcessResult version = Zcctl({"--version"});
    EXPECT_EQ(version.exit_code, kExitOk);
    // The literals are joined by the compiler, so ZCCTL_PROJECT_VERSION has to be a string
    // literal.
    EXPECT_EQ(version.out, "zcctl " ZCCTL_PROJECT_VERSION "\n");
}

TEST_F(ZcctlDocs, ManualPageCoversEveryCommandAndOption) {
    ASSERT_EQ(Zcctl({"generate-docs", "--man", "zcctl.1"}).exit_code, kExitOk);
    const std::string man = ReadText(Path("zcctl.1"));
    // The title must start the second line, right after the first newline.
    EXPECT_EQ(man.find(".TH ZCCTL 1"), man.find('\n') + 1);
    // The closing quote is left out of the search, so a heading may go on after the command name.
    for (const std::string& command : kCommands)
        EXPECT_NE(man.find(".SS \"zcctl " + command), std::string::npos) << command;
    // The page writes each hyphen as \- and sets options in bold. A short and a long form share
    // one bold run, as in "-r, --recursive".
    for (const char* option : {"\\-\\-json", "\\-\\-scan", "\\-\\-keep", "\\-\\-deliver", "\\-\\-output", "\\-\\-hex",
                               "\\-\\-type", "\\-r, \\-\\-recursive", "\\-\\-force", "\\-\\-class", "\\-\\-all"})
        EXPECT_NE(man.find("\\fB" + std::string(option) + "\\fR"), std::string::npos) << option;
    for (const char* section : {".SH \"EXIT STATUS\"", ".SH ENVIRONMENT", ".B ZC_REGISTRY_DIR", ".B 3\n"})
        EXPECT_NE(man.find(section), std::string::npos) << section;
    // No text line may start with a roff control character by accident: every
    // line that does is one of the requests the generator writes.
    const std::set<std::string> requests = {"TH", "SH", "SS", "TP", "PP", "B", "I", "RI", "br", "nf", "fi", "\\\""};
    std::istringstream lines(man);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
            // Takes the text between the control character and the first space: ".SH ENVIRONMENT"
            // gives "SH". On a line without a space, such as ".br", the length is far too large
            // and substr stops at the end of the line.
            EXPECT_TRUE(requests.count(line.substr(1, line.find(' ') - 1))) << line;
        }
    }
    // This check runs only where groff is installed. -z discards the formatted page and -ww turns
    // on all warnings, which go to stderr, so that has to be empty as well as the exit code zero.
    if (access("/usr/bin/groff", X_OK) == 0) {
        const ProcessResult r = zc::test::Run({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", Path("zcctl.1")});
        EXPECT_EQ(r.exit_code, 0) << Show(r);
        EXPECT_EQ(r.err, "") << "groff warnings";
    }
}

TEST_F(ZcctlDocs, BashCompletionOffersCommandsOptionsAndValues) {
    ASSERT_EQ(Zcctl({"generate-docs", "--bash-completion", "zcctl.bash"}).exit_code, kExitOk);
    const std::string file = Path("zcctl.bash");
    // With -n bash only parses the script, so a syntax error shows up here and not as an odd
    // completion below.
    ASSERT_EQ(zc::test::Run({"/bin/bash", "-n", file}).exit_code, 0) << "syntax";

    // import needs the engine, plot a POSIX system, sink and engines the Linux desktop.
#ifdef ZCCTL_DESKTOP
    constexpr bool kDesktop = true;
#else
    constexpr bool kDesktop = false;
#endif
    // Optional commands are inserted at their sorted place, because Complete returns a sorted
    // list. A new command must go in at its place too.
    const std::string commands = std::string("check deb device") + (kDesktop ? " engines" : "") + " get help" +
                                 (ZCCTL_HAVE_ENGINE ? " import" : "") + " install list pack" +
                                 (ZCCTL_HAVE_PLOT ? " plot" : "") + " reg request set" + (kDesktop ? " sink" : "") +
                                 " status sync uninstall watch";
    EXPECT_EQ(Complete(file, {"zcctl", ""}), commands);
    if (kDesktop) {
        EXPECT_EQ(Complete(file, {"zcctl", "sink", ""}), "off on status");
    }
    EXPECT_EQ(Complete(file, {"zcctl", "device", ""}), "apply forget list set");
    EXPECT_EQ(Complete(file, {"zcctl", "re"}), "reg request");
    EXPECT_EQ(Complete(file, {"zcctl", "reg", ""}), "delete query set");
    EXPECT_EQ(Complete(file, {"zcctl", "get", ""}), "class effect rate room speaker");
    // The option before it must not count as the setting's name, so "r" still completes the first
    // argument.
    EXPECT_EQ(Complete(file, {"zcctl", "set", "--json", "r"}), "rate room");
    EXPECT_EQ(Complete(file, {"zcctl", "set", "room", ""}), "") << "a number: nothing to offer";
    EXPECT_EQ(Complete(file, {"zcctl", "status", "--"}), "--help --json --scan");
    EXPECT_EQ(Complete(file, {"zcctl", "reg", "query", ""}), "machine user");
    // After --type the word is that option's value, not another argument of reg set.
    EXPECT_EQ(Complete(file, {"zcctl", "reg", "set", "user", "K", "V", "--type", ""}), "dword sz");
    // One file and one directory share the prefix "p", which shows whether a position takes both
    // or, like --scan, directories only.
    WriteText(Path("pkg.zcf"), "");
    MakeDirectory(Path("pdir"));
    EXPECT_EQ(Complete(file, {"zcctl", "install", "--keep", "p"}), "pdir pkg.zcf");
    EXPECT_EQ(Complete(file, {"zcctl", "list", "--scan", "p"}), "pdir");
    EXPECT_EQ(Complete(file, {"zcctl", "deb", "--"}), "--copyright --force --help --maintainer --name --version");
    EXPECT_EQ(Complete(file, {"zcctl", "deb", "pdir", "p"}), "pdir pkg.zcf");
    if (ZCCTL_HAVE_ENGINE) {
        // The first argument is the package to write, so the word after it is already a response.
        EXPECT_EQ(Complete(file, {"zcctl", "import", "out.zcf", "p"}), "pdir pkg.zcf") << "responses are files";
        EXPECT_EQ(Complete(file, {"zcctl", "import", "out.zcf", "--left", "p"}), "pdir pkg.zcf");
        EXPECT_EQ(Complete(file, {"zcctl", "import", "out.zcf", "--speaker", ""}), "") << "a model: nothing to offer";
        EXPECT_EQ(Complete(file, {"zcctl", "import", "--a"}), "--append");
    }
    if (ZCCTL_HAVE_PLOT) {
        EXPECT_EQ(Complete(file, {"zcctl", "plot", "-o", "p"}), "pdir pkg.zcf");
        EXPECT_EQ(Complete(file, {"zcctl", "plot", "--c"}), "--current");
    }
}

}  // namespace
}  // namespace zc::test
