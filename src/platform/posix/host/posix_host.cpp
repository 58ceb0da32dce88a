// SPDX-License-Identifier: MIT
// The POSIX host: every operation of the host table handed unchanged to the
// service that keeps its state, the registry, the kernel objects or the
// file system, each of which offers it under the host's own name and type.
#include "platform/posix/host/posix_host.h"

#include <string>

#include "platform/posix/files/file_system.h"
#include "platform/posix/files/host_locations.h"
#include "platform/posix/host/posix_registry.h"
#include "platform/posix/objects/object_table.h"

namespace zc {

namespace posix {

namespace {

// The services, in the order they are made (the kernel objects' waits
// signal the registry's notifications) and, backwards, ended. The two
// operations that need two services are written here.
class PosixServices : public PosixRegistry, public ObjectTable, public FileSystem {
public:
    explicit PosixServices(const HostLocations& at)
        : PosixRegistry(at.user, at.machine), ObjectTable(at.lock_directory, &signaller()) {}

    int32_t RegNotifyChangeKeyValue(HKey key, bool watch_subtree, uint32_t filter, HObject event, bool asynchronous) {
        return NotifyChange(key, watch_subtree, filter, Event(event), asynchronous);
    }

    uint32_t DescribeStoreFailure(HKey root, uint32_t size, char* buffer) {
        // A start takes the lock before it reads the user's store.
        std::string failure = root == RootCurrentUser() ? LockRefusal() : std::string();
        if (failure.empty()) failure = Failure(root);
        return failure.empty() ? 0 : CopyOut(failure, size, buffer);
    }
};

class PosixHost final : public Host {
public:
    explicit PosixHost(const HostLocations& at) : services_(at) {}

#define ZC_POSIX_HOST_OPERATION(result, name, parameters, arguments) \
    result name parameters override { return services_.name arguments; }
    ZC_HOST_OPERATIONS(ZC_POSIX_HOST_OPERATION)
#undef ZC_POSIX_HOST_OPERATION

private:
    PosixServices services_;
};

}  // namespace

}  // namespace posix

std::unique_ptr<Host> CreatePosixHost(const std::string& directory) {
    return std::make_unique<posix::PosixHost>(posix::LocationsInDirectory(directory));
}

Host& PlatformHost() {
    // Never destroyed: threads of the process may use it until the very end.
    static Host* const host = new posix::PosixHost(posix::DefaultLocations());
    return *host;
}

}  // namespace zc
