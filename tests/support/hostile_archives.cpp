// SPDX-License-Identifier: MIT
#include "support/hostile_archives.h"

#include "zurocontrol.h"

namespace zc::test {

RawMember ClaimingSize(RawMember m, uint32_t size) {
    m.uncompressed_size = size;
    return m;
}

RawMember WithCrc(RawMember m, uint32_t crc) {
    m.crc = crc;
    return m;
}

RawMember LocalDiffers(RawMember m, RawMember::Local local) {
    m.local = std::move(local);
    return m;
}

RawMember DeflateCutShort(std::string name, const std::string& content) {
    RawMember m = RawDeflated(std::move(name), std::string(5000, 'z') + content);
    m.payload.resize(m.payload.size() / 2);
    m.compressed_size = static_cast<uint32_t>(m.payload.size());
    return m;
}

RawMember DeflateWithGarbage(std::string name) {
    RawMember m = RawDeflated(std::move(name), "some bytes");
    m.payload = "\xff\xff\xff\xff garbage, not a deflate stream";
    m.compressed_size = static_cast<uint32_t>(m.payload.size());
    return m;
}

RawMember CompressedSizeBeyondTheFile(std::string name, const std::string& content) {
    RawMember m = RawDeflated(std::move(name), content);
    m.compressed_size += 100000;
    return m;
}

namespace {

// Written the way streaming writers do: zeros in the local header and the
// real values after the data, flagged by bit 3.
RawMember Streamed(std::string name, const std::string& content) {
    RawMember m = RawDeflated(std::move(name), content);
    m.flags = 8;
    m.local.crc = 0;
    m.local.compressed_size = 0;
    m.local.uncompressed_size = 0;
    return m;
}

RawMember VersionCutShort() {
    RawMember m = RawDeflated("Version.txt", "1.0");
    m.payload.resize(1);
    m.compressed_size = 1;
    return m;
}

constexpr int32_t kOk = StatusOk;
constexpr int32_t kRead = StatusPackageReadError;

using Name = const std::string&;
using Content = const std::string&;

}  // namespace

const std::vector<HostileMember>& HostileMembers() {
    static const std::vector<HostileMember> table = {
        {"stored", [](Name n, Content c) { return RawStored(n, c); }, kOk, kOk},
        {"deflated", [](Name n, Content c) { return RawDeflated(n, c); }, kOk, kOk},
        {"streamed_with_bit_3", Streamed, kOk, kOk},
        // Method numbers minizip cannot decode are found, never read.
        // minizip alone passes bzip2 (12) through still compressed.
        {"bzip2", [](Name n, Content c) { return RawWithMethod(n, c, 12); }, kOk, kRead},
        {"shrunk", [](Name n, Content c) { return RawWithMethod(n, c, 1); }, kOk, kRead},
        {"deflate64", [](Name n, Content c) { return RawWithMethod(n, c, 9); }, kOk, kRead},
        {"lzma", [](Name n, Content c) { return RawWithMethod(n, c, 14); }, kOk, kRead},
        {"aes_marker", [](Name n, Content c) { return RawWithMethod(n, c, 99); }, kOk, kRead},
        // Bytes that miss their CRC-32 are still the member.
        {"bad_crc_stored", [](Name n, Content c) { return WithCrc(RawStored(n, c), 0x12345678); }, kOk, kOk},
        {"bad_crc_deflated", [](Name n, Content c) { return WithCrc(RawDeflated(n, c), 0x12345678); }, kOk, kOk},
        // Sizes that lie in both records: fewer bytes come out.
        {"stored_size_too_big", [](Name n, Content c) { return ClaimingSize(RawStored(n, c), 1000); }, kOk, kRead},
        {"deflated_size_too_big", [](Name n, Content c) { return ClaimingSize(RawDeflated(n, c), 1000); }, kOk,
         kRead},
        {"deflate_cut_short", DeflateCutShort, kOk, kRead},
        {"deflate_garbage", [](Name n, Content) { return DeflateWithGarbage(n); }, kOk, kRead},
        {"compressed_size_beyond_file", CompressedSizeBeyondTheFile, kOk, kRead},
        // A local header that disagrees with its directory record.
        {"local_method", [](Name n, Content c) { return LocalDiffers(RawDeflated(n, c), {.method = 0}); }, kOk,
         kRead},
        {"local_crc", [](Name n, Content c) { return LocalDiffers(RawStored(n, c), {.crc = 1}); }, kOk, kRead},
        {"local_size", [](Name n, Content c) { return LocalDiffers(RawStored(n, c), {.uncompressed_size = 5}); },
         kOk, kRead},
        {"local_compressed_size",
         [](Name n, Content c) { return LocalDiffers(RawStored(n, c), {.compressed_size = 5}); }, kOk, kRead},
        {"local_name_length",
         [](Name n, Content c) { return LocalDiffers(RawStored(n, c), {.name = "d" + n}); }, kOk, kRead},
    };
    return table;
}

const std::vector<HostileVersion>& HostileVersions() {
    static const std::vector<HostileVersion> table = {
        {"deflate_cut_short", VersionCutShort(), StatusPackageReadError},
        {"size_too_big", ClaimingSize(RawStored("Version.txt", "1.0"), 4), StatusPackageReadError},
        {"bzip2", RawWithMethod("Version.txt", "1.0", 12), StatusPackageReadError},
        {"local_header_differs", LocalDiffers(RawStored("Version.txt", "1.0"), {.method = 8}),
         StatusPackageReadError},
        // size + 1 does not fit in 32 bits.
        {"size_4_gib_less_1", ClaimingSize(RawStored("Version.txt", "1.0"), 0xFFFFFFFF), StatusOutOfMemory},
        // Read whole although its CRC-32 is wrong; only the content matters.
        {"bad_crc", WithCrc(RawStored("Version.txt", "1.0"), 7), StatusOk},
        {"bad_crc_wrong_text", WithCrc(RawStored("Version.txt", "1.1"), Crc32("1.0")), StatusPackageVersionMismatch},
    };
    return table;
}

std::vector<HostileArchive> HostileArchives(const std::vector<RawMember>& members) {
    std::vector<HostileArchive> table;
    const uint64_t size = RawArchive(members).size();
    // Cut inside the end record (which alone minizip would still open,
    // reading the missing fields as zeros), in the central directory, in
    // the data, and in the first header.
    for (const uint64_t cut :
         {size - 1, size - 2, size - 10, size - 18, size - 22, size - 40, size / 2, uint64_t{10}}) {
        table.push_back({"cut_to_" + std::to_string(cut), members, {.truncate_to = cut}});
    }
    // The end record counts more members than the directory holds (the walk
    // runs into the end record), or fewer (the members past the count are
    // not in the package).
    for (const uint16_t count : {uint16_t(members.size() + 3), uint16_t(members.size() - 1), uint16_t{1}})
        table.push_back({"end_record_counts_" + std::to_string(count), members, {.entry_count = count}});
    // An archive of no members is nothing but its end record.
    table.push_back({"end_record_only", {}, {}});
    return table;
}

}  // namespace zc::test
