// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/posix/posix_host.h"
#include "support/store.h"

namespace zc::test {

ScopedStore::ScopedStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zc-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    setenv("ZC_REGISTRY_DIR", dir_.c_str(), 1);
    host_ = CreatePosixHost(dir_);
    previous_ = ReplaceHost(host_.get());
}

ScopedStore::~ScopedStore() {
    ReplaceHost(previous_);
    host_.reset();
    unsetenv("ZC_REGISTRY_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace zc::test
