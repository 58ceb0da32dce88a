// SPDX-License-Identifier: MIT
// zurocontrol-sink: the "ZuroControl" sink of the user's PipeWire, for as
// long as it runs. Run by the systemd user unit zurocontrol-sink.service,
// which `zcctl sink on` enables and starts.
#include <cstdio>
#include <cstring>
#include <string>

#include "sink.h"
#include "status_file.h"

namespace {

constexpr char kUsage[] =
    "usage: zurocontrol-sink [--zcctl PATH] [--no-route] [--status FILE]\n"
    "Offers the \"ZuroControl\" sink: PipeWire's filter-chain with the ZuroControl convolver,\n"
    "in this process. Its output follows the default device; new application streams are\n"
    "moved to it; when its output reaches another device, the selection stored for that\n"
    "device (zcctl device set) is applied.\n"
    "  --zcctl PATH    the zcctl that applies a device's selection (default: zcctl on PATH)\n"
    "  --no-route      leave the application streams where they are\n"
    "  --status FILE   where to keep the sink's status (default:\n"
    "                  $XDG_RUNTIME_DIR/zurocontrol/sink.json)\n";

}  // namespace

int main(int argc, char** argv) {
    zcsink::Options options;
    options.status_path = zcsink::DefaultStatusPath();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--zcctl" && i + 1 < argc) {
            options.zcctl = argv[++i];
        } else if (arg == "--status" && i + 1 < argc) {
            options.status_path = argv[++i];
        } else if (arg == "--no-route") {
            options.route = false;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "zurocontrol-sink: unknown argument %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    // One sink per user: a second would offer a second "ZuroControl" and
    // move the streams back and forth. The lock goes with the process.
    if (!options.status_path.empty()) {
        std::string why;
        if (!zcsink::LockFor(options.status_path, &why)) {
            std::fprintf(stderr, "zurocontrol-sink: %s\n", why.c_str());
            return 1;
        }
    }
    pw_init(&argc, &argv);
    int rc;
    {
        zcsink::Sink sink(options);
        rc = sink.Run();
    }
    pw_deinit();
    return rc;
}
