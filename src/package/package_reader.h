// Reading filter packages: zip archives read with minizip.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <unzip.h>

namespace zc {

inline constexpr char kVersionMember[] = "Version.txt";

// Closes an archive opened with unzOpen.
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
// 0 with the member's bytes and length; otherwise 30, 33, 32 or 2 and no
// buffer (length set only on 2).
int32_t ExtractPackageMember(const char* package_path, const char* member_name, MemberBuffer* data,
                             uint32_t* length);

}  // namespace zc
