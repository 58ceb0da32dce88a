// SPDX-License-Identifier: MIT
// `zcctl help`, and the manual page and bash completion that the build
// generates, all read off the one CLI11 definition in cli.cpp.
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli.h"
#include "commands.h"
#include "errors.h"

namespace zcctl {

namespace {

struct Command {
    const CLI::App* app;
    std::string path;  // "reg set"
};

bool Visible(const CLI::App* app) { return !app->get_name().empty() && !app->get_group().empty(); }

void Collect(const CLI::App* app, const std::string& path, std::vector<Command>* out) {
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App* a) { return Visible(a); })) {
        std::string sub_path = path.empty() ? sub->get_name() : path + " " + sub->get_name();
        out->push_back({sub, sub_path});
        Collect(sub, sub_path, out);
    }
}

std::vector<const CLI::Option*> Positionals(const CLI::App* app) {
    return app->get_options([](const CLI::Option* o) { return !o->nonpositional(); });
}

bool IsHelp(const CLI::Option* o) { return o->get_lnames() == std::vector<std::string>{"help"}; }

// Named options of the command itself and of its option groups, without
// the help flag (option groups carry one of their own).
std::vector<const CLI::Option*> NamedOptions(const CLI::App* app) {
    auto named = [](const CLI::Option* o) { return o->nonpositional() && !o->get_name().empty() && !IsHelp(o); };
    std::vector<const CLI::Option*> out = app->get_options(named);
    for (const CLI::App* group : app->get_subcommands([](const CLI::App* a) { return a->get_name().empty(); }))
        for (const CLI::Option* o : group->get_options(named)) out.push_back(o);
    return out;
}

std::vector<const CLI::App*> OptionGroups(const CLI::App* app) {
    return app->get_subcommands([](const CLI::App* a) { return a->get_name().empty(); });
}

bool IsFlag(const CLI::Option* o) { return o->get_expected_max() == 0; }
bool Repeats(const CLI::Option* o) { return o->get_items_expected_max() > 1; }

std::string ValueName(const CLI::Option* o) {
    std::string name = o->get_type_name();
    if (size_t colon = name.find(':'); colon != std::string::npos) name = name.substr(0, colon);
    return name;
}

std::string LongestName(const CLI::Option* o) {
    return o->get_lnames().empty() ? "-" + o->get_snames().front() : "--" + o->get_lnames().front();
}

std::string OptionUsage(const CLI::Option* o) {
    std::string out = LongestName(o);
    if (!IsFlag(o)) out += " " + ValueName(o) + (Repeats(o) ? "..." : "");
    return out;
}

std::string Synopsis(const Command& c) {
    std::string out = "zcctl " + c.path;
    if (!c.app->get_subcommands([](const CLI::App* a) { return Visible(a); }).empty()) return out + " COMMAND";
    for (const CLI::Option* p : Positionals(c.app)) {
        std::string name = p->get_name(true) + (Repeats(p) ? "..." : "");
        out += " " + (p->get_required() ? name : "[" + name + "]");
    }
    for (const CLI::Option* o : c.app->get_options([](const CLI::Option* o) {
             return o->nonpositional() && !o->get_name().empty() && !IsHelp(o);
         }))
        out += " " + (o->get_required() ? OptionUsage(o) : "[" + OptionUsage(o) + "]");
    for (const CLI::App* group : OptionGroups(c.app)) {
        std::string alternatives;
        for (const CLI::Option* o : group->get_options()) {
            if (o->get_name().empty() || IsHelp(o)) continue;
            alternatives += (alternatives.empty() ? "" : " | ") + OptionUsage(o);
        }
        out += group->get_require_option_min() > 0 ? " (" + alternatives + ")" : " [" + alternatives + "]";
    }
    return out;
}

// ---- roff -----------------------------------------------------------------

std::string Roff(const std::string& text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else
            out.push_back(c);
        line_start = c == '\n';
    }
    return out;
}

std::string RoffOption(const std::string& text) {
    std::string out;
    for (char c : Roff(text)) {
        if (c == '-')
            out += "\\-";
        else
            out.push_back(c);
    }
    return out;
}

// "0  text" lines as tagged paragraphs.
void TaggedLines(std::ostream& out, const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t gap = line.find("  ");
        out << ".TP\n.B " << RoffOption(line.substr(0, gap)) << "\n" << Roff(line.substr(line.find_first_not_of(' ', gap))) << "\n";
    }
}

void Paragraphs(std::ostream& out, const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\n\n", start);
        std::string para = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out << ".PP\n" << Roff(para) << "\n";
        if (end == std::string::npos) break;
        start = end + 2;
    }
}

void WriteManPage(const CLI::App& root, std::ostream& out) {
    std::vector<Command> commands;
    Collect(&root, "", &commands);
    out << ".\\\" Generated by zcctl generate-docs from its command-line definition; do not edit.\n"
        << ".TH ZCCTL 1 \"\" \"ZuroControl " << ZCCTL_VERSION << "\" \"User Commands\"\n"
        << ".SH NAME\nzcctl \\- control the ZuroControl filter selection, catalogue, packages and registry store\n"
        << ".SH SYNOPSIS\n.B zcctl\n.I COMMAND\n.RI [ ARGUMENTS ]\n.br\n.B zcctl help\n.RI [ COMMAND ]\n"
        << ".SH DESCRIPTION\n";
    Paragraphs(out, root.get_description());
    Paragraphs(out, kStartText);
    out << ".SH COMMANDS\n";
    for (const Command& c : commands) {
        out << ".SS \"" << RoffOption(Synopsis(c)) << "\"\n" << Roff(c.app->get_description()) << "\n";
        for (const CLI::Option* p : Positionals(c.app))
            out << ".TP\n.I " << Roff(p->get_name(true)) << "\n" << Roff(p->get_description()) << "\n";
        for (const CLI::Option* o : NamedOptions(c.app)) {
            std::string names;
            for (const std::string& s : o->get_snames()) names += (names.empty() ? "-" : ", -") + s;
            for (const std::string& l : o->get_lnames()) names += (names.empty() ? "--" : ", --") + l;
            out << ".TP\n\\fB" << RoffOption(names) << "\\fR";
            if (!IsFlag(o)) out << " \\fI" << Roff(ValueName(o)) << "\\fR";
            out << "\n" << Roff(o->get_description()) << "\n";
        }
        if (!c.app->get_footer().empty()) Paragraphs(out, c.app->get_footer());
    }
    out << ".SH \"EXIT STATUS\"\n";
    TaggedLines(out, kExitStatusText);
    out << ".SH ENVIRONMENT\n";
    TaggedLines(out, kEnvironmentText);
    out << ".SH EXAMPLES\n.nf\n"
        << Roff("zcctl pack room.zcf room.zuf --data room.fir\n"
                "zcctl check room.zcf\n"
                "zcctl install room.zcf\n"
                "zcctl list\n"
                "zcctl set class 2\n"
                "zcctl status --json\n"
                "zcctl watch --deliver\n"
                "zcctl reg query machine 'Software\\Zuro\\ZuroControl\\1.0\\Filters'\n")
        << ".fi\n";
}

// ---- bash completion --------------------------------------------------------

std::string Join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// What to offer for a value named so: words, file names, directories.
std::string CompletionKind(const std::string& name) {
    if (name == "ATTR") return "words:" + Join(AttributeNames());
    if (name == "ROOT") return "words:" + Join(RootNames());
    if (name == "--type") return "words:" + Join(RegTypeNames());
    if (name == "DIR") return "dir";
    if (name == "FILE" || name == "PACKAGE" || name == "OUTPUT" || name == "DESCRIPTION" ||
        name == "RESPONSE") return "file";
    return "none";
}

void WriteBashCompletion(const CLI::App& root, std::ostream& out) {
    std::vector<Command> commands{{&root, ""}};
    Collect(&root, "", &commands);
    std::ostringstream subcommands, options, values, positionals;
    for (const Command& c : commands) {
        std::vector<std::string> subs;
        for (const CLI::App* s : c.app->get_subcommands([](const CLI::App* a) { return Visible(a); }))
            subs.push_back(s->get_name());
        if (!subs.empty()) subcommands << "    \"" << c.path << "\") echo \"" << Join(subs) << "\" ;;\n";

        std::vector<std::string> names;
        std::ostringstream kinds;
        std::vector<const CLI::Option*> named = NamedOptions(c.app);
        if (c.app->get_help_ptr()) named.push_back(c.app->get_help_ptr());
        for (const CLI::Option* o : named) {
            for (const std::string& s : o->get_snames()) names.push_back("-" + s);
            for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
            if (IsFlag(o)) continue;
            std::string kind = CompletionKind(LongestName(o));
            if (kind == "none") kind = CompletionKind(ValueName(o));
            std::string alternatives;
            for (const std::string& s : o->get_snames()) alternatives += (alternatives.empty() ? "-" : "|-") + s;
            for (const std::string& l : o->get_lnames()) alternatives += (alternatives.empty() ? "--" : "|--") + l;
            kinds << alternatives << ") echo \"" << kind << "\" ;; ";
        }
        if (&root == c.app) names.push_back("--version");
        options << "    \"" << c.path << "\") echo \"" << Join(names) << "\" ;;\n";
        if (!kinds.str().empty()) values << "    \"" << c.path << "\") case \"$2\" in " << kinds.str() << "esac ;;\n";

        std::ostringstream slots;
        int index = 0;
        for (const CLI::Option* p : Positionals(c.app)) {
            const std::string kind = CompletionKind(p->get_name(true));
            slots << (Repeats(p) ? "*" : std::to_string(index)) << ") echo \"" << kind << "\" ;; ";
            if (Repeats(p)) break;
            ++index;
        }
        if (!slots.str().empty()) positionals << "    \"" << c.path << "\") case \"$2\" in " << slots.str() << "esac ;;\n";
    }

    out << "# bash completion for zcctl " << ZCCTL_VERSION
        << ", generated by zcctl generate-docs from its command-line definition; do not edit.\n\n"
        << "_zcctl_subcommands() {\n  case \"$1\" in\n" << subcommands.str() << "  esac\n}\n\n"
        << "_zcctl_options() {\n  case \"$1\" in\n" << options.str() << "  esac\n}\n\n"
        << "# What the value of option $2 of command $1 is; nothing for a flag.\n"
        << "_zcctl_option_value() {\n  case \"$1\" in\n" << values.str() << "  esac\n}\n\n"
        << "# What positional argument number $2 (from 0) of command $1 is.\n"
        << "_zcctl_positional() {\n  case \"$1\" in\n" << positionals.str() << "  esac\n}\n\n"
        << R"BASH(_zcctl_offer() {
  local cur=$2
  case "$1" in
    words:*) COMPREPLY=($(compgen -W "${1#words:}" -- "$cur")) ;;
    file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")) ;;
    dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;
    *) COMPREPLY=() ;;
  esac
}

_zcctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  local path="" npos=0 i word kind skip=0 positional_only=0
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((skip)); then skip=0; continue; fi
    if ((!positional_only)); then
      case "$word" in
        --) positional_only=1; continue ;;
        -*) [[ -n $(_zcctl_option_value "$path" "$word") ]] && skip=1; continue ;;
      esac
    fi
    if [[ " $(_zcctl_subcommands "$path") " == *" $word "* ]]; then
      path=${path:+$path }$word
      npos=0
    else
      npos=$((npos + 1))
    fi
  done
  if ((skip)); then
    _zcctl_offer "$(_zcctl_option_value "$path" "$prev")" "$cur"
    return
  fi
  if [[ $cur == -* ]] && ((!positional_only)); then
    COMPREPLY=($(compgen -W "$(_zcctl_options "$path")" -- "$cur"))
    return
  fi
  local subs=$(_zcctl_subcommands "$path")
  if [[ -n $subs ]]; then
    COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    return
  fi
  kind=$(_zcctl_positional "$path" "$npos")
  _zcctl_offer "$kind" "$cur"
}

complete -F _zcctl zcctl
)BASH";
}

void WriteFile(const std::string& path, void (*write)(const CLI::App&, std::ostream&), const CLI::App& root) {
    std::ofstream out(path, std::ios::trunc);
    write(root, out);
    if (!out.flush()) throw Failure("generate-docs: cannot write " + path);
}

}  // namespace

int RunHelp(const CLI::App& root, const Options& opts) {
    const CLI::App* app = &root;
    std::string name = root.get_name();
    for (const std::string& word : opts.help_topic) {
        const CLI::App* sub = nullptr;
        for (const CLI::App* s : app->get_subcommands([](const CLI::App* a) { return Visible(a); }))
            if (s->get_name() == word) sub = s;
        if (!sub)
            throw Failure("help: " + word + " is not a command of " + name + "; zcctl help lists the commands", kExitUsage);
        name += " " + word;
        app = sub;
    }
    // Straight from the formatter: App::help would show the help of the
    // subcommand parsed last, which is "help" itself.
    std::cout << app->get_formatter()->make_help(app, name, CLI::AppFormatMode::Normal);
    return kExitOk;
}

int RunGenerateDocs(const CLI::App& root, const Options& opts) {
    if (opts.man_page.empty() && opts.bash_completion.empty())
        throw Failure("generate-docs: give --man FILE and/or --bash-completion FILE", kExitUsage);
    if (!opts.man_page.empty()) WriteFile(opts.man_page, WriteManPage, root);
    if (!opts.bash_completion.empty()) WriteFile(opts.bash_completion, WriteBashCompletion, root);
    return kExitOk;
}

}  // namespace zcctl
