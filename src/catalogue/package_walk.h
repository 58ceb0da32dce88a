// SPDX-License-Identifier: MIT
// The one walk over a package's members: the version test, then every
// description member handed to the description installer. InstallFilters
// runs it with the registry sink, `zcctl check` with a model sink, so the
// check's verdict is the install's own.
#pragma once

#include <cstdint>

#include "catalogue/description.h"
#include "host/host.h"

namespace zc {

// Where a walk stopped before its end.
enum class PackageStop : uint8_t {
    None,             // every member walked (or none was reached)
    Open,             // 30: not an archive
    Version,          // the version test's status: 33, 32 or 2
    FirstMember,      // 32
    MemberRecord,     // 32: a member's directory record
    DescriptionRead,  // 32: a description member cannot be opened or read whole
    DescriptionMemory,  // 2: no buffer for a description's text
    NextMember,       // 32: moving to the next member failed
};

// What a walk saw besides its status; everything is ignored by default.
class PackageWalkListener {
public:
    virtual ~PackageWalkListener() = default;
    // Every member reached, in archive order, and whether it is read as a
    // description.
    virtual void Member(const char* /*name*/, bool /*description*/) {}
    // A description installed: its status and how it ended.
    virtual void Description(const char* /*name*/, int32_t /*status*/, const DescriptionReport& /*report*/) {}
    virtual void Stopped(PackageStop /*where*/) {}
};

// Case-sensitive on purpose: "a.Zuf" is not a description member.
bool IsDescriptionMember(const char* name);

// The package path as a full path of at most kMaxPath bytes with its
// terminator; false when it cannot be formed or does not fit.
bool FullPackagePath(const char* package_path, char full_path[kMaxPath]);

// InstallPackage: opens the package at its full path, runs the version test
// and installs every description member through the sink. The status of the
// last description installed, or the status that stopped the walk.
int32_t InstallPackage(const char* full_path, DescriptionSink& sink, int32_t overwrite,
                       PackageWalkListener* listener = nullptr);

}  // namespace zc
