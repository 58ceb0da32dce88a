// SPDX-License-Identifier: MIT
#include <cstdio>
#include <exception>
#include <iostream>

#include "causes.h"
#include "cli.h"
#include "errors.h"

int main(int argc, char** argv) {
    zcctl::Options opts;
    auto app = zcctl::BuildApp(opts);
    try {
        app->parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for a help request as well as for a mistake; exit prints the matching text
        // and returns 0 for help, so every other code folds into kExitUsage.
        int code = app->exit(e);
        return code == 0 ? zcctl::kExitOk : zcctl::kExitUsage;
    }
    try {
        int code = opts.run ? opts.run() : zcctl::kExitUsage;
        std::cout.flush();
        return code;
    } catch (const zcctl::Failure& e) {
        std::cout.flush();
        // Only kExitFailure gets the store's cause appended; failures with another exit code print
        // their message alone.
        std::cerr << "zcctl: " << e.what() << (e.exit_code() == zcctl::kExitFailure ? zcctl::StoreFailureCause() : "")
                  << "\n";
        return e.exit_code();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "zcctl: " << e.what() << "\n";
        return zcctl::kExitFailure;
    }
}
