// SPDX-License-Identifier: MIT
// A scratch directory per test, and the reader's operations in a form that
// is easy to assert on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "core/status.h"
#include "package/package_reader.h"
#include "support/package_builder.h"

namespace zc::test {

struct Extraction {
    int32_t status = -1;
    MemberBuffer data;
    uint32_t length = 0;

    std::string bytes() const { return data ? std::string(reinterpret_cast<const char*>(data.get()), length) : ""; }
};

inline Extraction Extract(const std::string& package, const std::string& member) {
    Extraction e;
    e.status = ExtractPackageMember(package.c_str(), member.c_str(), &e.data, &e.length);
    return e;
}

// Runs the version test on the open archive, then the two operations on a
// path, which report the version test's status as theirs; expects each to
// give expected and returns the extraction for further checks.
inline Extraction ExpectVersionStatus(const std::string& package, const std::string& member, int32_t expected) {
    const Archive archive = OpenPackage(package.c_str());
    EXPECT_TRUE(archive);
    if (archive) {
        EXPECT_EQ(CheckPackageVersion(archive.get()), expected);
    }
    EXPECT_EQ(CheckPackageMember(package.c_str(), member.c_str()), expected);
    Extraction e = Extract(package, member);
    EXPECT_EQ(e.status, expected);
    return e;
}

class PackageTest : public ::testing::Test {
protected:
    PackageTest() {
        std::random_device random;
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        do {
            dir_ = base / ("zc-pkg-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(dir_));
    }
    ~PackageTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

// The version test of an archive opened by plain unzOpen, as a caller that
// walks the package itself would open it.
inline int32_t VersionOf(const std::string& package) {
    const Archive archive(unzOpen(package.c_str()));
    if (!archive) return StatusPackageOpenFailed;
    return CheckPackageVersion(archive.get());
}

}  // namespace zc::test
