// SPDX-License-Identifier: MIT
// A fresh, empty state per test on Windows. There is only one registry, so
// "fresh" means: no Software\Zuro tree under either root, before the test
// and after it. Tests of one registry therefore run one at a time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"
#include "support/store.h"
#include "support/wine.h"

namespace zc::test {

namespace {

void DeleteZuroTrees() {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        const LONG result = RegDeleteTreeA(root, "Software\\Zuro");
        if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
            throw std::runtime_error("cannot delete Software\\Zuro: error " + std::to_string(result));
        }
    }
}

std::string MakePrivateDirectory() {
    char temp[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, temp);
    if (length == 0 || length >= MAX_PATH) throw std::runtime_error("GetTempPathA failed");
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "zc-test-%lu-%lu-%u", GetCurrentProcessId(), GetTickCount(), attempt);
        std::string dir = std::string(temp) + name;
        if (CreateDirectoryA(dir.c_str(), nullptr)) return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("cannot create a private temp directory");
}

void SetRegistryDirVariable(const std::string& value) {
    // _putenv updates the C runtime's copy and the process environment that
    // child processes inherit; an empty value removes the variable.
    const std::string assignment = "ZC_REGISTRY_DIR=" + value;
    _putenv(assignment.c_str());
}

}  // namespace

ScopedStore::ScopedStore() {
    DeleteZuroTrees();
    dir_ = MakePrivateDirectory();
    cwd_.emplace(dir_ + "-cwd");
    SetRegistryDirVariable(dir_);
    host_ = CreateWin32Host();
    previous_ = ReplaceHost(host_.get());
    SkipKnownWineDeparture();
}

ScopedStore::~ScopedStore() {
    ReplaceHost(previous_);
    host_.reset();
    SetRegistryDirVariable("");
    try {
        DeleteZuroTrees();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    cwd_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace zc::test
