// SPDX-License-Identifier: MIT
// A host that forwards every call and counts the registry keys opened and
// not yet closed, so that a fuzz target can tell that a call left nothing
// open. Keeps nothing per call: it runs for millions of inputs. Write groups
// and everything else pass through the forwarding base.
#pragma once

#include <atomic>

#include "host/forwarding_host.h"

namespace zc::fuzz {

class CountingHost final : public ForwardingHost {
public:
    explicit CountingHost(Host& inner) : ForwardingHost(inner) {}

    int OpenKeys() const { return open_keys_.load(); }

    int32_t RegCreateKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) override {
        return Opened(inner().RegCreateKeyEx(parent, subkey, options, access, out));
    }
    int32_t RegOpenKeyEx(HKey parent, const char* subkey, uint32_t options, uint32_t access, HKey* out) override {
        return Opened(inner().RegOpenKeyEx(parent, subkey, options, access, out));
    }
    int32_t RegOpenKey(HKey parent, const char* subkey, HKey* out) override {
        return Opened(inner().RegOpenKey(parent, subkey, out));
    }
    int32_t RegCloseKey(HKey key) override {
        const int32_t result = inner().RegCloseKey(key);
        if (result == kErrorSuccess && key != RootCurrentUser() && key != RootLocalMachine()) --open_keys_;
        return result;
    }

private:
    int32_t Opened(int32_t result) {
        if (result == kErrorSuccess) ++open_keys_;
        return result;
    }

    std::atomic<int> open_keys_{0};
};

}  // namespace zc::fuzz
