// SPDX-License-Identifier: MIT
// Reading filter packages: zip archives read with minizip.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <unzip.h>

#include "core/names.h"

namespace zc {

// unzLocateFile's case sensitivity for member lookup: ASCII letters folded.
inline constexpr int kCaseInsensitive = 2;

// Closes an archive opened with unzOpen or OpenPackage.
struct ArchiveCloser {
    void operator()(void* archive) const { unzClose(archive); }
};
using Archive = std::unique_ptr<std::remove_pointer_t<unzFile>, ArchiveCloser>;

// A member's bytes, from the library's heap.
struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
using MemberBuffer = std::unique_ptr<unsigned char[], FreeDeleter>;

// 0, 33, 32 or 2. The archive stays open; it may be left on any member.
int32_t CheckPackageVersion(unzFile archive);
// 0 when the package opens, passes the version test and holds the member;
// otherwise 30, 33, 32 or 2.
int32_t CheckPackageMember(const char* package_path, const char* member_name);
// CheckPackageMember for the entries of one catalogue walk, which mostly
// come from a few packages and name a few members: each package is opened
// and its version tested at its first check and kept open for the checks
// that follow, the last kKept packages at a time, and each member is looked
// up once in it. A package that changes while it is kept is judged as it
// was when it was opened.
class PackageMemberChecks {
public:
    static constexpr size_t kKept = 8;
    int32_t Check(const char* package_path, const char* member_name);

private:
    struct Package {
        std::string path;
        Archive archive;  // none when status is not 0
        int32_t status;
        std::unordered_map<std::string, int32_t> members;  // member name as asked: its status
    };
    std::vector<Package> packages_;  // the most recently checked last
};

// 0 with the member's bytes and length; otherwise 30, 33, 32 or 2 and no
// buffer (length set only on 2).
int32_t ExtractPackageMember(const char* package_path, const char* member_name, MemberBuffer* data,
                             uint32_t* length);

// ---- Helpers for every reader of packages ---------------------------------
// Each stands in for one minizip call where minizip alone departs from what
// a reader of packages relies on.

// unzOpen on the path, made to open exactly the files that are archives:
// minizip alone refuses an archive with no members and opens one cut off
// inside its end record. Null when the file is not an archive.
Archive OpenPackage(const char* package_path);

// unzOpenCurrentFile, refusing every method but stored and deflated (minizip
// built without bzip2 hands bzip2 members out still compressed). UNZ_OK, or
// another value with nothing left open.
int OpenCurrentMember(unzFile archive);

// Closes the member opened on the archive when it goes out of scope. The
// result is not examined, so a member whose bytes miss their CRC-32 still
// counts as read.
class CurrentMember {
public:
    explicit CurrentMember(unzFile archive) : archive_(archive) {}
    ~CurrentMember() { unzCloseCurrentFile(archive_); }
    CurrentMember(const CurrentMember&) = delete;
    CurrentMember& operator=(const CurrentMember&) = delete;

private:
    unzFile archive_;
};

// The current member's uncompressed size, as unzGetCurrentFileInfo gives it;
// false when the record cannot be read or its size needs more than 32 bits.
bool GetCurrentMemberSize(unzFile archive, uint32_t* size);

// One unzReadCurrentFile of size bytes into buffer; true only when exactly
// size bytes came out, also for sizes from 2 GiB on.
bool ReadCurrentMember(unzFile archive, void* buffer, uint32_t size);

}  // namespace zc
