// SPDX-License-Identifier: MIT
// The command line of zcctl: one CLI11 definition, used for parsing, for
// --help and `zcctl help`, and for the generated manual page and bash
// completion, so that none of them can drift from the others.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zcctl {

struct Options {
    bool json = false;
    std::string scan;  // empty: start from a private empty directory

    // get, set
    std::string attribute;
    std::string value;

    // install, check
    std::vector<std::string> packages;
    bool keep = false;

    // uninstall
    bool all = false;
    int32_t filter_class = 0;

    // pack
    std::string output;
    std::vector<std::string> descriptions;
    std::vector<std::string> data;
    bool force = false;

    // import (output too)
    std::vector<std::string> responses;
    std::string left;
    std::string right;
    std::string speaker;
    int32_t effect = 0;
    std::string filter_name;
    std::string rates;
    bool append = false;

    // plot (packages, key and output_file too)
    bool current = false;

    // watch, request
    bool deliver = false;
    std::string output_file;

    // reg
    std::string root;
    std::string key;
    std::string value_name;
    std::string type;
    std::optional<std::string> data_text;
    std::optional<std::string> hex;
    bool recursive = false;

    // list
    bool long_format = false;

    // device
    std::string device;
    std::optional<std::string> description;
    std::optional<int32_t> device_class;
    std::optional<std::string> device_speaker;
    std::optional<int32_t> device_room;
    std::optional<int32_t> device_effect;

    // sink
    double timeout = 10;

    // help
    std::vector<std::string> help_topic;

    // hidden documentation generator
    std::string man_page;
    std::string bash_completion;

    // Set by the chosen subcommand's callback.
    std::function<int()> run;
};

// Shown by --help, `zcctl help` and in the manual page.
extern const char kExitStatusText[];
extern const char kEnvironmentText[];
extern const char kStartText[];

// Words the completion offers for the enumerated arguments.
const std::vector<std::string>& AttributeNames();
const std::vector<std::string>& RootNames();
const std::vector<std::string>& RegTypeNames();

// The whole command tree; options write into opts, which must outlive it.
std::unique_ptr<CLI::App> BuildApp(Options& opts);

}  // namespace zcctl
