// SPDX-License-Identifier: MIT
#include "cli.h"

#include "commands.h"
#include "errors.h"

namespace zcctl {

// Builds the CLI11 command tree that turns a command line into values in one shared Options
// object. Parsing performs no command: the callback of the chosen subcommand stores a closure in
// opts.run, and the caller invokes it later and gets the exit status as its int result. Several
// subcommands bind the same Options field, which works because one run takes a single path through
// the tree. The order of calls matters: positionals are filled in the order they are added, and a
// subcommand copies its parent's footer at the moment it is added.
const char kExitStatusText[] =
    "0  success; for set also when the value was stored and the selected filter stayed the same "
    "(StatusSelectionUnchanged, 41).\n"
    "1  the library, the registry store or a file refused the request; stderr names the status "
    "(name and number) or the store's error, and says what went wrong.\n"
    "2  the command line is wrong.\n"
    "3  set only: the value was stored, but no installed filter matches the selection "
    "(StatusNoMatchingFilter, 40), so no filter is selected now.";

// A const array at namespace scope has internal linkage by default. The extern declaration in
// cli.h, included above, is what makes these texts visible to other source files, so the
// definition must keep the same type as the declaration.
const char kEnvironmentText[] =
    "ZC_REGISTRY_DIR  keeps both registry stores (user and machine) and the registry lock in this "
    "directory instead of the default places; tests, demos and portable installs use it. It must "
    "belong to the user (or root) and be writable by its owner alone.\n"
    "XDG_STATE_HOME  the user store is $XDG_STATE_HOME/zurocontrol/user.db (default "
    "~/.local/state/zurocontrol/user.db); the machine store is /var/lib/zurocontrol/machine.db.\n"
    "ZC_PYTHON  the Python 3 that plot runs (default /usr/bin/python3, else the first python3 on PATH).";

// Opens the root footer, ahead of the exit statuses and the environment. Adjacent literals are
// joined with nothing between them, so each piece carries its own trailing space; drop one and two
// words run together in the help.
const char kStartText[] =
    "Every command except reg, check, pack, deb, import and plot of a package starts the library, "
    "does its work and stops it again. A start normally installs every *.zcf package in the "
    "current directory and its "
    "Filters sub-directory; zcctl starts from an empty private directory instead, so that running "
    "it in a folder of downloads installs nothing. --scan DIR asks for that start-up scan of DIR "
    "(and DIR/Filters). Every start also audits the catalogue, removing entries whose package is "
    "gone.";

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Being local to the function, it does not depend on the initialisation order of other
// source files. The ATTR check of get and set reads it, so a name added here is accepted by both.
const std::vector<std::string>& AttributeNames() {
    static const std::vector<std::string> names = {"class", "rate", "speaker", "room", "effect"};
    return names;
}
// Holds the two short names only. The HKCU and HKLM spellings that kRoot also accepts are not
// listed, so a completion built on this list does not offer them.
const std::vector<std::string>& RootNames() {
    static const std::vector<std::string> names = {"user", "machine"};
    return names;
}
// Names only: kRegType accepts a plain type number as well, which no word list can offer.
const std::vector<std::string>& RegTypeNames() {
    static const std::vector<std::string> names = {"dword", "sz"};
    return names;
}

namespace {

// Commands that call this share one field. A subcommand that does not call it, such as uninstall,
// rejects --json as an unknown option.
void AddJson(CLI::App* sub, Options& opts) {
    sub->add_flag("--json", opts.json, "Print one JSON document instead of text");
}

// The directory is checked while the command line is parsed, so a missing DIR is a usage error and
// the library is not started. Without the option opts.scan stays empty, which selects the private
// directory.
void AddScan(CLI::App* sub, Options& opts) {
    sub->add_option("--scan", opts.scan,
                    "Start the library in DIR, installing the packages in DIR and DIR/Filters, "
                    "instead of in an empty private directory")
        ->type_name("DIR")
        ->check(CLI::ExistingDirectory);
}

// dword, sz, or a type number.
const CLI::Validator kRegType(
    [](std::string& text) -> std::string {
        // A CLI11 validator reports success with an empty string; any other text is the error
        // message shown to the user.
        if (text == "dword" || text == "sz") return {};
        // These tests must come before the conversion. std::stoull throws on text without digits
        // and accepts a leading space or sign, and the cap of 10 digits keeps the number at or
        // below 9999999999, which 64 bits hold without overflow.
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 10) {
            // Ten digits can still exceed 32 bits: 4294967295 passes, while 4294967296 falls
            // through to the message below.
            if (std::stoull(text) <= 0xFFFFFFFFull) return {};
        }
        return "must be dword, sz or a type number from 0 to 4294967295";
    },
    "dword|sz|N", "registry type");

// The spellings are compared exactly, including case: HKCU is accepted, hkcu is refused.
const CLI::Validator kRoot(
    [](std::string& text) -> std::string {
        if (text == "user" || text == "machine") return {};
        if (text == "HKCU" || text == "HKEY_CURRENT_USER") {
            text = "user";
            return {};
        }
        if (text == "HKLM" || text == "HKEY_LOCAL_MACHINE") {
            text = "machine";
            return {};
        }
        return "must be user or machine";
    },
    "user|machine", "registry root");

// CLI11 fills positionals in the order they were added. Callers that take a VALUE as well must
// therefore call this first, so that the words on the command line are read as ROOT, KEY, VALUE.
void AddRegRoot(CLI::App* sub, Options& opts) {
    sub->add_option("ROOT", opts.root, "user (HKEY_CURRENT_USER) or machine (HKEY_LOCAL_MACHINE)")
        ->required()
        ->check(kRoot);
    sub->add_option("KEY", opts.key,
                    "Key path below the root, components separated by backslashes "
                    "(quote it for the shell), e.g. 'Software\\Zuro\\ZuroControl\\1.0\\Filters'")
        ->required();
}

// Works in two stages. CLI11 calls the outer lambda once the subcommand has been parsed, and that
// only stores the inner one; the command itself runs when opts.run is called. f is copied into
// both lambdas, while opts is held by reference, so the command sees the values as they stand when
// it runs.
template <typename F>
void OnRun(CLI::App* sub, Options& opts, F f) {
    sub->callback([&opts, f] { opts.run = [&opts, f] { return f(opts); }; });
}

}  // namespace

// Subcommands are owned by the app they are added to, so the raw pointers used below stay valid as
// long as the returned object lives. A new command needs its options, its OnRun call and a place
// above the root footer at the end.
std::unique_ptr<CLI::App> BuildApp(Options& opts) {
    auto app = std::make_unique<CLI::App>(
        "zcctl controls ZuroControl from the command line: the filter selection of the current "
        "user, the machine's catalogue of installed filters, filter packages, the delivery of "
        "filters to an audio engine, and the registry store underneath.",
        "zcctl");
    app->set_version_flag("--version", std::string("zcctl ") + ZCCTL_VERSION);
    // Exactly one command is required, so a bare zcctl is a usage error. The groups device, sink
    // and reg demand a child in the same way, since they set no opts.run themselves and would
    // otherwise leave the caller with an empty function.
    app->require_subcommand(1);
    // help and generate-docs need the root app when they run, after this function has returned.
    // The unique_ptr is moved out to the caller, but the App it owns stays at the same heap
    // address, so this pointer remains good until the caller destroys the app.
    CLI::App* root = app.get();

    // ---- selection --------------------------------------------------------
    auto* status = app->add_subcommand(
        "status",
        "Show the selection: the five attributes, the filter they designate (built-in handle, "
        "installed key with its package and member, or nothing), whether that filter is valid, "
        "and the catalogue size");
    AddJson(status, opts);
    AddScan(status, opts);
    OnRun(status, opts, RunStatus);

    auto* get = app->add_subcommand("get", "Print one selection attribute");
    // ignore_case lets CLASS or Class pass the check as well as class.
    get->add_option("ATTR", opts.attribute, "class, rate, speaker, room or effect")
        ->required()
        ->check(CLI::IsMember(AttributeNames(), CLI::ignore_case));
    AddJson(get, opts);
    AddScan(get, opts);
    OnRun(get, opts, RunGet);

    auto* set = app->add_subcommand("set", "Store one selection attribute; the selected filter is re-resolved");
    set->add_option("ATTR", opts.attribute, "class, rate, speaker, room or effect")
        ->required()
        ->check(CLI::IsMember(AttributeNames(), CLI::ignore_case));
    // Kept as text because its meaning depends on ATTR: a number for four of the attributes, a
    // text for speaker. The parser cannot choose between them here, so the conversion is left to
    // the command.
    set->add_option("VALUE", opts.value,
                    "A signed 32-bit decimal number; for speaker, a text of at most 63 characters "
                    "(longer text is cut)")
        ->required();
    AddJson(set, opts);
    AddScan(set, opts);
    set->footer(
        "Prints whether the selected filter changed. Exit status: 0 when it changed (StatusOk) or "
        "stayed the same (StatusSelectionUnchanged, 41); 3 when the value was stored but no "
        "installed filter matches the selection (StatusNoMatchingFilter, 40), so nothing is "
        "selected; 1 for any other status, for example StatusRegistryError (20) when the class is "
        "neither 1 nor 2.");
    OnRun(set, opts, RunSet);

    // ---- catalogue --------------------------------------------------------
    auto* install = app->add_subcommand(
        "install", "Install filter packages (.zcf): their descriptions become catalogue entries");
    // There is no ExistingFile check here, unlike in pack. A missing package reaches RunInstall,
    // which reports it with a status and a cause and exit status 1, and still goes on to the other
    // packages.
    install->add_option("PACKAGE", opts.packages, "Package files; each entry records its absolute path")
        ->required()
        ->type_name("PACKAGE");
    install->add_flag("--keep", opts.keep,
                      "Leave entries that are already installed as they are (and stop reading that "
                      "description there) instead of replacing them");
    // Shares opts.force with pack. Only one of the two commands can be chosen in a run, so the
    // meanings cannot mix.
    install->add_flag("--force", opts.force, "Install a package even when zcctl check finds errors in it");
    AddJson(install, opts);
    AddScan(install, opts);
    install->footer(
        "Each package is checked as by zcctl check first; one with errors (a description the "
        "installer refuses, a data member that cannot be read or that the engine will not play) is "
        "not installed, unless --force is given. A package must stay where it was installed from: "
        "the engine reads its filter data from it, and the next start of the library removes the "
        "entries of packages that are gone.");
    OnRun(install, opts, RunInstall);

    auto* uninstall = app->add_subcommand("uninstall", "Remove catalogue entries: all of them, or one class");
    // An option group shares the subcommand's command line; it exists so that a rule can be put on
    // these two options alone, leaving --scan out of the count.
    auto* which = uninstall->add_option_group("which", "What to remove (exactly one)");
    which->add_flag("--all", opts.all, "Remove every catalogue entry");
    which->add_option("--class", opts.filter_class, "Remove the entries whose FilterClass is the number N")
        ->type_name("N");
    // Exactly one of --all and --class must be given. RunUninstall relies on it: when opts.all is
    // false it takes filter_class as given, so the default 0 is never mistaken for a request to
    // remove class 0.
    which->require_option(1);
    AddScan(uninstall, opts);
    uninstall->footer("Afterwards the selection is re-resolved when it no longer designates a usable filter.");
    OnRun(uninstall, opts, RunUninstall);

    auto* list = app->add_subcommand("list", "List the catalogue entries and their values");
    // Has no effect together with --json: RunList prints the JSON document and returns before it
    // looks at this flag.
    list->add_flag("-l,--long", opts.long_format, "Show every value of every entry instead of the table");
    AddJson(list, opts);
    AddScan(list, opts);
    OnRun(list, opts, RunList);

    // ---- packages ---------------------------------------------------------
    auto* check = app->add_subcommand(
        "check",
        "Check packages without installing them: the version member, every description with the "
        "installer's own rules, and every FilePath member, read and judged as the engine would");
    check->add_option("PACKAGE", opts.packages, "Package files")->required()->type_name("PACKAGE");
    AddJson(check, opts);
    check->footer(
        "For a description in error it names the member, the line and what is wrong there, e.g. "
        "\"line 7: value name not followed by '='\". A data member the engine would refuse is an "
        "error, \"data member \"x.wav\" will not play: \" and the engine's reason (when zcctl is built "
        "with the engine). It also warns about entries that install but can never be selected. Exit "
        "status 1 when any package has an error. The library is not started.");
    OnRun(check, opts, RunCheck);

    auto* pack = app->add_subcommand(
        "pack", "Build a package: Version.txt holding \"1.0\", the descriptions and the data files");
    // Not checked for existence, since the file is usually created by the command.
    pack->add_option("OUTPUT", opts.output, "The package to write (replaced if it exists)")->required();
    // Takes all the positionals after the first: pack out.zcf a.zuf b.zuf gives output out.zcf and
    // descriptions a.zuf and b.zuf. OUTPUT must be added before it, or this list would claim the
    // output name.
    pack->add_option("DESCRIPTION", opts.descriptions,
                     "Description files; their names must contain .zuf or .ZUF")
        ->required()
        ->check(CLI::ExistingFile);
    // Bound to a vector, so one --data accepts several file names. Description names written after
    // it can be taken as data files too, so they belong before it.
    pack->add_option("--data", opts.data, "Data files, stored under their file names")
        ->type_name("FILE")
        ->check(CLI::ExistingFile);
    pack->add_flag("--force", opts.force, "Write the package even when check finds errors in it");
    pack->footer(
        "The package is checked as by zcctl check before it replaces OUTPUT; with errors nothing "
        "is written (unless --force). The library is not started.");
    OnRun(pack, opts, RunPack);

    // Called at this point because help lists commands in the order they are added, and in any
    // case before the root footer is set, which these commands would otherwise inherit.
    AddDebCommands(*app, opts);

#if ZCCTL_HAVE_ENGINE
    auto* import = app->add_subcommand(
        "import",
        "Make a package from impulse-response files (WAVE, .irs): one entry per sample rate, for "
        "one speaker model and effect");
    import->add_option("OUTPUT", opts.output, "The package to write (replaced if it exists, added to with --append)")
        ->required();
    import->add_option("RESPONSE", opts.responses,
                       "WAVE files of one filter (mono, stereo, or true stereo LL LR RL RR), at most one "
                       "per sample rate")
        ->type_name("RESPONSE");
    import->add_option("--left", opts.left, "A mono file for the left side, with --right: one stereo filter")
        ->type_name("FILE");
    import->add_option("--right", opts.right, "A mono file for the right side, with --left")->type_name("FILE");
    import->add_option("--speaker", opts.speaker,
                       "The speaker model the filter is for, as the selection names it (at most 63 bytes)")
        ->required()
        ->type_name("MODEL");
    import->add_option("--effect", opts.effect, "The effect number of the filter (default 0)")->type_name("N");
    import->add_option("--name", opts.filter_name,
                       "A readable name, stored as the entries' Model (default: the first file's name)")
        ->type_name("TEXT");
    import->add_option("--rates", opts.rates,
                       "Sample rates to make entries for, e.g. 44100,48000,96000 (default: the files' own)")
        ->type_name("LIST");
    import->add_flag("--append", opts.append,
                     "Add the entries to the existing package OUTPUT instead of replacing it");
    // No AddScan here: the command works on files alone and does not start the library.
    AddJson(import, opts);
    import->footer(
        "Files are read as the engine reads filter data: RIFF WAVE, PCM 16, 24 or 32 bits or 32-bit "
        "float, 1, 2 or 4 channels. A rate that a file has keeps that file's bytes; any other is "
        "converted from the file at the nearest rate above it (else the highest) with libsamplerate's "
        "best sinc converter, keeping the filter's gain. The package is checked as by zcctl check "
        "before it replaces OUTPUT; nothing is written otherwise. The library is not started: install "
        "the package with zcctl install.");
    OnRun(import, opts, RunImport);
#endif

#if ZCCTL_HAVE_PLOT
    auto* plot = app->add_subcommand(
        "plot",
        "Draw a filter's response: the magnitude of every channel path in dB over a logarithmic "
        "frequency axis, its group delay and its impulse response");
    // The package goes into opts.output, the field that names the file to write for pack and
    // import. Here it is an input, and the picture's path is in opts.output_file. It is not
    // required, because --current draws a filter without naming a package; the parser does not
    // enforce a choice between the two.
    plot->add_option("PACKAGE", opts.output, "A package file")->type_name("PACKAGE");
    // The second positional, so it can be given only after a PACKAGE: a single word is always read
    // as the package.
    plot->add_option("KEY", opts.key, "The filter key of one of its entries (default: the first with data)");
    plot->add_flag("--current", opts.current, "The filter the selection designates now, as an engine receives it");
    plot->add_option("-o,--output", opts.output_file, "The picture to write: FILE.png or FILE.svg")->type_name("FILE");
    AddJson(plot, opts);
    AddScan(plot, opts);
    plot->footer(
        "Without a key, the package's first entry with data is drawn. --json prints the magnitude "
        "of every path on a logarithmic grid from 20 Hz to Nyquist instead of (or besides, with -o) "
        "a picture. The drawing is done by python3 -m zurocontrol.plot (Debian's python3-zurocontrol, "
        "python3-matplotlib and python3-numpy); ZC_PYTHON names another interpreter.");
    OnRun(plot, opts, RunPlot);
#endif

    // ---- delivery ---------------------------------------------------------
    auto* watch = app->add_subcommand(
        "watch", "Stay running and print a timestamped line for every change of the selection, by any process");
    watch->add_flag("--deliver", opts.deliver,
                    "Also register a load callback and print each filter an engine would receive");
    AddJson(watch, opts);
    AddScan(watch, opts);
    watch->footer(
        "Ends on Ctrl-C (SIGINT) or SIGTERM, stopping the library cleanly. An installed filter is "
        "shown with the byte count the load callback is told and the SHA-256 of those bytes, which "
        "zcctl compares with the package member that the catalogue entry of the selected filter names.");
    OnRun(watch, opts, RunWatch);

    auto* request = app->add_subcommand("request", "Deliver the current filter once and show what the engine receives");
    // Uses opts.output_file, as plot does for its picture, and not the opts.output of pack and
    // import.
    request->add_option("--output", opts.output_file, "Write the installed filter's bytes to FILE")
        ->type_name("FILE");
    AddJson(request, opts);
    AddScan(request, opts);
    request->footer(
        "A built-in filter has no bytes: with --output it is shown, no file is written, and the exit "
        "status is 1.");
    OnRun(request, opts, RunRequest);

    // ---- output devices ---------------------------------------------------
    auto* device = app->add_subcommand(
        "device", "The selection each output device plays: zurocontrol-sink applies it when its output reaches the device");
    device->require_subcommand(1);
    // Set before the children are added, so that list, set and forget take it over and their help
    // explains DEVICE too. Moved below them, it would show for device alone.
    device->footer(
        "DEVICE is PipeWire's node.name of the device (zcctl sink status lists the devices). The table is kept in the "
        "user store beside the selection; the selection itself changes only when the sink's output reaches a device "
        "that has an entry. Never starts the library, except to read the selection (device set without all four "
        "attributes) or to change it (device apply).");
    auto* device_list = device->add_subcommand("list", "List the devices that have a selection");
    AddJson(device_list, opts);
    OnRun(device_list, opts, RunDeviceList);
    auto* device_set = device->add_subcommand(
        "set", "Remember a selection for DEVICE: the one given, the rest taken from the selection playing now");
    device_set->add_option("DEVICE", opts.device, "The device's node.name")->required();
    // These five options go through a function into std::optional fields. An option that was not
    // given leaves its field empty, so the command can tell it from --room 0 or an empty text and
    // take that attribute from the current selection.
    device_set->add_option_function<std::string>("--description", [&opts](const std::string& t) { opts.description = t; },
                                                 "The name people know the device by")
        ->type_name("TEXT");
    // The parser checks only that N is a number that fits int32_t. Which classes are acceptable is
    // not decided here.
    device_set->add_option_function<int32_t>("--class", [&opts](const int32_t& n) { opts.device_class = n; },
                                             "1 (built-in) or 2 (installed)")
        ->type_name("N");
    device_set->add_option_function<std::string>("--speaker", [&opts](const std::string& t) { opts.device_speaker = t; },
                                                 "Speaker model, at most 63 characters (longer text is cut)")
        ->type_name("TEXT");
    device_set->add_option_function<int32_t>("--room", [&opts](const int32_t& n) { opts.device_room = n; }, "Room")
        ->type_name("N");
    device_set->add_option_function<int32_t>("--effect", [&opts](const int32_t& n) { opts.device_effect = n; },
                                             "Effect")
        ->type_name("N");
    AddJson(device_set, opts);
    AddScan(device_set, opts);
    OnRun(device_set, opts, RunDeviceSet);
    auto* device_forget = device->add_subcommand("forget", "Remove DEVICE's entry");
    device_forget->add_option("DEVICE", opts.device, "The device's node.name")->required();
    AddJson(device_forget, opts);
    OnRun(device_forget, opts, RunDeviceForget);
    auto* device_apply = device->add_subcommand(
        "apply", "Make DEVICE's selection the selection, through the ordinary setters; nothing when it has no entry");
    device_apply->add_option("DEVICE", opts.device, "The device's node.name")->required();
    AddJson(device_apply, opts);
    AddScan(device_apply, opts);
    // Replaces the footer taken over from device, so the help of apply shows this sentence instead
    // of the explanation of DEVICE.
    device_apply->footer("Exit status 3 when the entry names no installed filter (as set).");
    OnRun(device_apply, opts, RunDeviceApply);

#ifdef ZCCTL_DESKTOP
    // ---- the desktop's sound ----------------------------------------------
    auto* sink = app->add_subcommand("sink", "Switch the ZuroControl sink of the desktop on or off, or show it");
    // This block is guarded by #ifdef, unlike the #if around import and plot: defining
    // ZCCTL_DESKTOP as 0 would still compile it in.
    sink->require_subcommand(1);
    sink->footer(
        "The sink is the systemd user unit zurocontrol-sink.service (package zurocontrol-sink): filter-chain with the "
        "ZuroControl convolver in a PipeWire client of its own, so that switching it never restarts PipeWire. Its "
        "output follows the default device; it moves new application streams to itself and gives them their own "
        "targets back when it stops. ZCCTL_SYSTEMCTL names the command run instead of systemctl.");
    auto* sink_on = sink->add_subcommand("on", "Enable and start the unit, and wait for the sink");
    auto* sink_off = sink->add_subcommand("off", "Stop and disable the unit; the streams get their targets back");
    // Both commands wait for the unit, so they get the same options. The timeout is a double and
    // accepts fractions such as 0.5; without the option it stays at the 10 set in Options.
    for (CLI::App* sub : {sink_on, sink_off}) {
        sub->add_option("--timeout", opts.timeout, "Seconds to wait (default 10)")->type_name("SECONDS");
        AddJson(sub, opts);
    }
    OnRun(sink_on, opts, RunSinkOn);
    OnRun(sink_off, opts, RunSinkOff);
    auto* sink_status = sink->add_subcommand(
        "status",
        "Whether the unit runs, whether the sink exists and carries the applications' sound, its state, rate, "
        "quantum and latency, the device its output reaches, and what every engine plays");
    AddJson(sink_status, opts);
    OnRun(sink_status, opts, RunSinkStatus);

    auto* engines = app->add_subcommand(
        "engines",
        "What every running engine plays: the filter, rate, quantum, latency, its last refusal and why, late "
        "cycles and non-finite blocks");
    AddJson(engines, opts);
    engines->footer(
        "Each engine instance (in zurocontrol-sink, a DAW, jalv) keeps $XDG_RUNTIME_DIR/zurocontrol/"
        "engine-<pid>-<n>.json up to date; files of processes that are gone are skipped.");
    OnRun(engines, opts, RunEngines);
#endif

    // ---- registry ---------------------------------------------------------
    auto* reg = app->add_subcommand(
        "reg", "Read and write the registry store directly; never starts the library");
    reg->require_subcommand(1);
    // Set before the children, so reg set and reg delete show the note on write permission. query,
    // which only reads, replaces it with its own footer.
    reg->footer(
        "Writing the machine root needs write permission to its store; others are refused with "
        "access denied, as on Windows.");

    auto* query = reg->add_subcommand(
        "query", "List a key's subkeys (in the store's order) and values (in creation order)");
    AddRegRoot(query, opts);
    AddJson(query, opts);
    // Applies to the text output; --json describes the one key.
    query->add_flag("-r,--recursive", opts.recursive, "Text output: also list every key below, depth first");
    query->footer(
        "--json prints one object: {\"subkeys\": [names], \"values\": [{\"name\": N, \"type\": T, "
        "\"size\": S, \"hex\": \"lower-case hex of the bytes\"}]}. Exit status 1 when KEY does not exist.");
    OnRun(query, opts, RunRegQuery);

    auto* regset = reg->add_subcommand("set", "Write a value, creating KEY and the keys above it when needed");
    AddRegRoot(regset, opts);
    // Third positional, after the two from AddRegRoot. For example, reg set user 'Software\X' Rate
    // --type dword --data 5 gives root user, key Software\X, value_name Rate, type dword and
    // data_text 5.
    regset->add_option("VALUE", opts.value_name, "Value name")->required();
    // Stored as the text that was typed, a name or a number. kRegType has already limited a number
    // to 32 bits, so converting it later cannot overflow.
    regset->add_option("--type", opts.type, "dword, sz, or a type number N")
        ->required()
        ->check(kRegType)
        ->type_name("dword|sz|N");
    auto* content = regset->add_option_group("content", "The bytes to write (exactly one)");
    // The optional records that the option was given, apart from what it holds, so an empty text
    // is still distinct from no --data at all.
    content->add_option_function<std::string>("--data", [&opts](const std::string& text) { opts.data_text = text; },
                        "dword: a signed 32-bit decimal number, stored as 4 little-endian bytes; "
                        "sz: the text and one zero byte")
        ->type_name("TEXT");
    content->add_option_function<std::string>("--hex", [&opts](const std::string& text) { opts.hex = text; },
                                             "Exactly these bytes, e.g. 'de ad be ef'")
        ->type_name("HEX");
    // Exactly one of the two must be given, so the command finds exactly one of data_text and hex
    // set and needs no rule for which one wins.
    content->require_option(1);
    OnRun(regset, opts, RunRegSet);

    auto* regdel = reg->add_subcommand("delete", "Delete a value, or a key that has no subkeys");
    AddRegRoot(regdel, opts);
    regdel->add_option("VALUE", opts.value_name, "Value to delete; without it the key itself is deleted");
    OnRun(regdel, opts, RunRegDelete);

    // ---- help and generated documentation ---------------------------------
    auto* help = app->add_subcommand("help", "Show the help of zcctl or of one command");
    // A vector, so that the name of a nested command can be typed as separate words: help reg
    // query gives the two elements reg and query.
    help->add_option("COMMAND", opts.help_topic, "Command, e.g. set or reg query");
    // Written out instead of using OnRun, because RunHelp takes the root app besides the options.
    // The app must therefore still exist when opts.run is called; destroying it straight after
    // parsing would leave root dangling.
    help->callback([&opts, root] { opts.run = [&opts, root] { return RunHelp(*root, opts); }; });

    // Run by the build to produce the manual page and the bash completion.
    auto* docs = app->add_subcommand("generate-docs", "Write the manual page and the bash completion");
    // An empty group name makes CLI11 leave the command out of the help listing, though it can
    // still be run.
    docs->group("");
    docs->add_option("--man", opts.man_page, "Manual page to write")->type_name("FILE");
    docs->add_option("--bash-completion", opts.bash_completion, "Bash completion script to write")
        ->type_name("FILE");
    docs->callback([&opts, root] { opts.run = [&opts, root] { return RunGenerateDocs(*root, opts); }; });

    // Last: a subcommand takes over the footer its parent has when it is added.
    app->footer(std::string(kStartText) + "\n\nExit status:\n" + kExitStatusText + "\n\nEnvironment:\n" +
                kEnvironmentText + "\n\nRun 'zcctl help COMMAND' or 'zcctl COMMAND --help' for one command.");
    return app;
}

}  // namespace zcctl
