// SPDX-License-Identifier: MIT
// A host that passes every operation of the table to another. Decorators
// extend it and override only what they watch: the tests' fault host, the
// fuzz targets' counting host. An operation added to the table is forwarded
// by all of them at once.
#pragma once

#include "host/host.h"

namespace zc {

class ForwardingHost : public Host {
public:
    explicit ForwardingHost(Host& inner) : inner_(inner) {}

#define ZC_HOST_FORWARD(result, name, parameters, arguments) \
    result name parameters override { return inner_.name arguments; }
    ZC_HOST_OPERATIONS(ZC_HOST_FORWARD)
#undef ZC_HOST_FORWARD

protected:
    Host& inner() { return inner_; }

private:
    Host& inner_;
};

}  // namespace zc
