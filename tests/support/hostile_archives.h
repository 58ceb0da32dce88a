// SPDX-License-Identifier: MIT
// The broken and hostile archives of the package tests, as one table: the
// package tests hold the reader to the statuses given here, and the check
// and install tests run every archive through `zcctl check` and through
// InstallFilters, which must agree.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/package_builder.h"

namespace zc::test {

// A member, made for any name and content, and what the reader makes of it
// as a data member: the statuses of CheckPackageMember and
// ExtractPackageMember. The content must be shorter than 1000 bytes.
struct HostileMember {
    const char* label;
    std::function<RawMember(const std::string& name, const std::string& content)> make;
    int32_t check;
    int32_t extract;
};
const std::vector<HostileMember>& HostileMembers();
inline void PrintTo(const HostileMember& c, std::ostream* os) { *os << c.label; }

// A Version.txt member and the status of the version test on it.
struct HostileVersion {
    const char* label;
    RawMember member;
    int32_t status;
};
const std::vector<HostileVersion>& HostileVersions();
inline void PrintTo(const HostileVersion& c, std::ostream* os) { *os << c.label; }

// An archive broken as a whole around the given members: cut short, an end
// record whose count lies, nothing but an end record.
struct HostileArchive {
    std::string label;
    std::vector<RawMember> members;
    RawOptions options;
};
std::vector<HostileArchive> HostileArchives(const std::vector<RawMember>& members);
inline void PrintTo(const HostileArchive& c, std::ostream* os) { *os << c.label; }

// The pieces the tables are made of.
RawMember ClaimingSize(RawMember m, uint32_t size);
RawMember WithCrc(RawMember m, uint32_t crc);
RawMember LocalDiffers(RawMember m, RawMember::Local local);
RawMember DeflateCutShort(std::string name, const std::string& content);
RawMember DeflateWithGarbage(std::string name);
RawMember CompressedSizeBeyondTheFile(std::string name, const std::string& content);

}  // namespace zc::test
