// SPDX-License-Identifier: MIT
#include "host/host.h"

#include <atomic>

namespace zc {

namespace {
// Routes host() through one atomic pointer, read afresh on each call.
std::atomic<Host*> g_replacement{nullptr};
}

Host& host() {
    Host* replaced = g_replacement.load(std::memory_order_acquire);
    return replaced ? *replaced : PlatformHost();
}

// Passing null restores the platform host; null comes back when no replacement was set.
Host* ReplaceHost(Host* replacement) {
    return g_replacement.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace zc
