// SPDX-License-Identifier: MIT
// zcctl import --append's reading of the package it extends, over arbitrary
// archive bytes on a real file, with the bound it really runs with. Besides
// crashes and sanitizer reports it checks that what it reads stays within
// the bound, and that every member the library's reader hands out is the
// member as read here, byte for byte.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "package/package_reader.h"
#include "package_members.h"
#include "zurocontrol.h"

namespace {

// The bound zcctl import rewrites packages with.
constexpr size_t kMost = size_t{512} << 20;

const std::string& PackagePath() {
    static const zc::fuzz::ScratchDirectory directory;
    static const std::string path = directory.path() + "/p.zcf";
    return path;
}

std::string Folded(std::string name) {
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = PackagePath();
    zc::fuzz::WriteFileBytes(path, data, size);
    std::string why;
    const auto members = zcctl::ReadPackageMembers(path, kMost, &why);
    if (!members) {
        ZC_FUZZ_CHECK(!why.empty());
        return 0;
    }
    size_t total = 0;
    std::set<std::string> seen;
    for (const zcctl::ZipMember& m : *members) {
        total += m.bytes.size();
        // The library finds the first member of a name, without regard to case.
        if (!seen.insert(Folded(m.name)).second || m.name.size() >= 256 || m.name.find('\0') != std::string::npos)
            continue;
        zc::MemberBuffer buffer;
        uint32_t length = 0;
        if (zc::ExtractPackageMember(path.c_str(), m.name.c_str(), &buffer, &length) != StatusOk) continue;
        ZC_FUZZ_CHECK(length == m.bytes.size());
        ZC_FUZZ_CHECK(length == 0 || std::memcmp(buffer.get(), m.bytes.data(), length) == 0);
    }
    ZC_FUZZ_CHECK(total <= kMost);
    return 0;
}
