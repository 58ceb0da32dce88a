// SPDX-License-Identifier: MIT
#include "causes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/host.h"
#include "store.h"
#include "zurocontrol.h"

namespace zcctl {

// Like the other causes here, the result is a tail for an error message: it begins with "; ", or
// is empty when there is nothing to add.
std::string PackageFileCause(const std::string& package) {
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "; cannot read " + package + ": " + std::strerror(errno);
    struct stat st {};
    // Opening a directory read-only succeeds and only reading it fails, so it is looked for
    // separately.
    const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    return directory ? "; cannot read " + package + ": " + std::strerror(EISDIR) : "";
}

std::string MachineCatalogueCause() {
    // Root passes every permission check: whatever stopped it, not this.
    if (::geteuid() == 0) return "";
    // The store grants or refuses write access to the whole root at once,
    // whether the catalogue key exists yet or not.
    zc::RegKey key;
    // The empty subkey asks for the root itself. Only a refusal is a cause; success or another
    // error adds nothing.
    if (OpenKey(zc::RootLocalMachine(), "", zc::kKeyWrite, key) != zc::kErrorAccessDenied) return "";
    return "; the machine catalogue is writable only by root, not by this user: the command needs root (sudo)";
}

std::string SelectionClassCause() {
    int32_t filter_class = 0;
    // A class that cannot be read gives no cause either.
    if (FilterGetClass(&filter_class) != StatusOk || filter_class == 1 || filter_class == 2) return "";
    return "; the stored class is " + std::to_string(filter_class) +
           ", neither 1 nor 2, so nothing can be selected until `zcctl set class 1` or `2`";
}

std::string StoreFailureCause() {
    std::string cause;
    for (zc::HKey root : {zc::RootCurrentUser(), zc::RootLocalMachine()}) {
        std::string sentence(256, '\0');
        uint32_t length;
        // A result no smaller than the buffer means it was too small: 301 against 256 grows it to
        // 301 and asks again, and 300 would then end the loop.
        while ((length = zc::host().DescribeStoreFailure(root, static_cast<uint32_t>(sentence.size()),
                                                         sentence.data())) >= sentence.size())
            sentence.resize(length);
        // Cuts the unused rest of the buffer, so no null bytes reach the message.
        sentence.resize(length);
        if (!sentence.empty()) cause += "; " + sentence;
    }
    return cause;
}

}  // namespace zcctl
