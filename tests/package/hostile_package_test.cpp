// SPDX-License-Identifier: MIT
// The package reader on broken and hostile archives, written byte by byte:
// each gets its status, leaves nothing open and allocates no more than the
// member's recorded size.
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "package_fixture.h"
#include "support/hostile_archives.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

// The sanitizer runtimes need more address space than any sane limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
#define ZC_ADDRESS_SPACE_LIMIT 0
#else
#define ZC_ADDRESS_SPACE_LIMIT 1
#endif

namespace zc::test {
namespace {

const std::string kData = "filter data, not very long but long enough to deflate: 0123456789 0123456789";

RawMember Version() { return RawStored("Version.txt", "1.0"); }

// ---- Data members the reader finds but cannot read -------------------------

class DataMemberTest : public PackageTest, public ::testing::WithParamInterface<HostileMember> {};

TEST_P(DataMemberTest, GetsItsStatus) {
    const HostileMember& c = GetParam();
    const std::string package = WriteRawArchive(Path("p.zcf"), {Version(), c.make("d.bin", kData)});
    EXPECT_EQ(CheckPackageMember(package.c_str(), "d.bin"), c.check);
    const Extraction e = Extract(package, "d.bin");
    EXPECT_EQ(e.status, c.extract);
    if (c.extract == StatusOk) {
        EXPECT_EQ(e.bytes(), kData);
    } else {
        EXPECT_FALSE(e.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Members, DataMemberTest, ::testing::ValuesIn(HostileMembers()),
                         [](const ::testing::TestParamInfo<HostileMember>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(PackageTest, MemberShorterThanItsRecordedSizeIsNotReadWhole) {
    // Its directory record says one byte more than its local header does.
    RawMember m = RawStored("d.bin", kData);
    m.uncompressed_size += 1;
    m.local.uncompressed_size = m.uncompressed_size - 1;
    const std::string package = WriteRawArchive(Path("p.zcf"), {Version(), m});
    EXPECT_EQ(Extract(package, "d.bin").status, StatusPackageReadError);

    // Both records agree on one byte more than the data holds.
    m.local.uncompressed_size.reset();
    WriteRawArchive(package, {Version(), m});
    EXPECT_EQ(Extract(package, "d.bin").status, StatusPackageReadError);

    // One byte less: exactly the recorded size comes out, and that is the member.
    m = ClaimingSize(RawStored("d.bin", kData), static_cast<uint32_t>(kData.size() - 1));
    WriteRawArchive(package, {Version(), m});
    const Extraction e = Extract(package, "d.bin");
    EXPECT_EQ(e.status, StatusOk);
    EXPECT_EQ(e.bytes(), kData.substr(0, kData.size() - 1));
}

// ---- The same answers for members of any size -----------------------------------
// A small member comes out of the bytes already read for the archive's end,
// a large one is read or inflated through the whole file: both must answer
// alike, whatever their records claim.

// 200 KiB that deflate to more than the reader's window.
std::string LargeData() {
    std::string bytes(200 << 10, '\0');
    uint32_t x = 1;
    for (size_t i = 0; i < bytes.size(); ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((i * 7 % 251) ^ (x >> 27));
    }
    return bytes;
}

constexpr int32_t kRead = StatusPackageReadError;

struct SizeCase {
    const char* label;
    RawMember (*make)(const std::string& data);
    int32_t expected;
    size_t cut = 0;  // the member is the data without its last cut bytes
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.label; }

class AnySizeTest : public PackageTest, public ::testing::WithParamInterface<SizeCase> {};

// The member read by unzReadCurrentFile, through the helpers that the
// version test and the installer use: its bytes, or nothing.
std::optional<std::string> ReadByMinizip(const std::string& package) {
    const Archive archive = OpenPackage(package.c_str());
    uint32_t size = 0;
    if (!archive || unzLocateFile(archive.get(), "d.bin", kCaseInsensitive) != UNZ_OK ||
        OpenCurrentMember(archive.get()) != UNZ_OK)
        return std::nullopt;
    std::string bytes;
    const bool read = GetCurrentMemberSize(archive.get(), &size) &&
                      (bytes.resize(size), ReadCurrentMember(archive.get(), bytes.data(), size));
    unzCloseCurrentFile(archive.get());
    if (!read) return std::nullopt;
    return bytes;
}

TEST_P(AnySizeTest, GetsItsStatus) {
    const SizeCase& c = GetParam();
    for (const std::string& data : {kData, LargeData()}) {
        SCOPED_TRACE(data.size());
        const std::string package = WriteRawArchive(Path("p.zcf"), {Version(), c.make(data)});
        const Extraction e = Extract(package, "d.bin");
        EXPECT_EQ(e.status, c.expected);
        if (c.expected == StatusOk) {
            EXPECT_EQ(e.length, data.size() - c.cut);
            EXPECT_TRUE(e.bytes() == data.substr(0, data.size() - c.cut));
        } else {
            EXPECT_FALSE(e.data);
        }
        // The extraction reads the member itself; minizip agrees.
        const std::optional<std::string> reference = ReadByMinizip(package);
        EXPECT_EQ(reference.has_value(), e.status == StatusOk);
        if (reference && e.data) {
            EXPECT_TRUE(*reference == e.bytes());
        }
    }
}

RawMember Stored(const std::string& d) { return RawStored("d.bin", d); }
RawMember Deflated(const std::string& d) { return RawDeflated("d.bin", d); }
template <RawMember (*Make)(const std::string&), int kBy>
RawMember SizeOff(const std::string& d) {
    return ClaimingSize(Make(d), static_cast<uint32_t>(d.size() + kBy));
}
template <RawMember (*Make)(const std::string&), int kBy>
RawMember CompressedSizeOff(const std::string& d) {
    RawMember m = Make(d);
    m.compressed_size += kBy;
    return m;
}
template <RawMember (*Make)(const std::string&)>
RawMember BadCrc(const std::string& d) {
    return WithCrc(Make(d), Crc32(d) ^ 1);
}
RawMember DeflatedCutShort(const std::string& d) {
    RawMember m = Deflated(d);
    m.payload.resize(m.payload.size() / 2);
    m.compressed_size = static_cast<uint32_t>(m.payload.size());
    return m;
}
RawMember DeflatedCompressedHalf(const std::string& d) {
    RawMember m = Deflated(d);
    m.compressed_size /= 2;
    return m;
}
// A stream that holds more than the recorded size and then bytes that are
// no deflate stream at all.
RawMember DeflatedThenGarbage(const std::string& d) {
    RawMember m = Deflated(d);
    m.payload = Deflate(d + "tail") + std::string(64, '\xff');
    m.compressed_size = static_cast<uint32_t>(m.payload.size());
    return m;
}

// The data up to a sync flush, with no last block.
std::string SyncFlushed(const std::string& d) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string stream(deflateBound(&z, static_cast<uLong>(d.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
    z.avail_in = static_cast<uInt>(d.size());
    z.next_out = reinterpret_cast<Bytef*>(stream.data());
    z.avail_out = static_cast<uInt>(stream.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    stream.resize(z.total_out);
    deflateEnd(&z);
    return stream;
}

RawMember WithStream(const std::string& d, const std::string& stream) {
    RawMember m = Deflated(d);
    m.payload = stream;
    m.compressed_size = static_cast<uint32_t>(m.payload.size());
    return m;
}

// Bytes that are no block: inflate meets the error in the same call that
// fills the buffer.
RawMember DeflatedErrorRightAfter(const std::string& d) {
    return WithStream(d, SyncFlushed(d) + std::string(8, '\xff'));
}

// The error only after 40 KiB of empty stored blocks, which inflate passes
// without room for output: unzReadCurrentFile stops at the end of the 16 KiB
// of input it holds once the buffer is full, and never meets it.
RawMember DeflatedErrorPiecesAfter(const std::string& d) {
    std::string empty_blocks;
    for (int i = 0; i < 8192; ++i) empty_blocks.append("\x00\x00\x00\xff\xff", 5);
    return WithStream(d, SyncFlushed(d) + empty_blocks + std::string(8, '\xff'));
}

INSTANTIATE_TEST_SUITE_P(
    Members, AnySizeTest,
    ::testing::Values(
        SizeCase{"stored", Stored, StatusOk}, SizeCase{"deflated", Deflated, StatusOk},
        // A size one byte short of the data: that many bytes are the member,
        // also from a deflate stream that goes on.
        SizeCase{"stored_size_one_less", SizeOff<Stored, -1>, StatusOk, 1},
        SizeCase{"deflated_size_one_less", SizeOff<Deflated, -1>, StatusOk, 1},
        SizeCase{"deflated_stream_goes_on_into_garbage", DeflatedThenGarbage, StatusOk},
        SizeCase{"deflated_error_right_after_the_size", DeflatedErrorRightAfter, kRead},
        SizeCase{"deflated_error_pieces_after_the_size", DeflatedErrorPiecesAfter, StatusOk},
        SizeCase{"stored_size_one_more", SizeOff<Stored, 1>, kRead},
        SizeCase{"deflated_size_one_more", SizeOff<Deflated, 1>, kRead},
        SizeCase{"deflated_cut_short", DeflatedCutShort, kRead},
        // Fewer compressed bytes recorded than the data needs; the stream
        // lies whole in the file.
        SizeCase{"stored_compressed_one_less", CompressedSizeOff<Stored, -1>, kRead},
        SizeCase{"deflated_compressed_half", DeflatedCompressedHalf, kRead},
        // Recorded compressed bytes that run past the end of the file.
        SizeCase{"stored_compressed_beyond_file", CompressedSizeOff<Stored, 100000>, kRead},
        SizeCase{"deflated_compressed_beyond_file", CompressedSizeOff<Deflated, 100000>, kRead},
        SizeCase{"stored_bad_crc", BadCrc<Stored>, StatusOk},
        SizeCase{"deflated_bad_crc", BadCrc<Deflated>, StatusOk}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.label); });

// ---- Version members that cannot be read --------------------------------------

class BrokenVersionTest : public PackageTest, public ::testing::WithParamInterface<HostileVersion> {};

TEST_P(BrokenVersionTest, GetsItsStatus) {
    const HostileVersion& c = GetParam();
    const std::string package = WriteRawArchive(Path("p.zcf"), {c.member, RawStored("d.bin", kData)});
    const Extraction e = ExpectVersionStatus(package, "d.bin", c.status);
    EXPECT_EQ(e.bytes(), c.status == StatusOk ? kData : "");
}

INSTANTIATE_TEST_SUITE_P(Members, BrokenVersionTest, ::testing::ValuesIn(HostileVersions()),
                         [](const ::testing::TestParamInfo<HostileVersion>& info) {
                             return std::string(info.param.label);
                         });

// ---- Archives that are not archives, or whose directory is broken -------------

TEST_F(PackageTest, TruncatedArchiveDoesNotOpen) {
    const std::vector<RawMember> members = {Version(), RawDeflated("d.bin", kData)};
    ASSERT_EQ(Extract(WriteRawArchive(Path("whole.zcf"), members), "d.bin").status, StatusOk);
    int cuts = 0;
    for (const HostileArchive& a : HostileArchives(members)) {
        if (!a.options.truncate_to) continue;
        SCOPED_TRACE(a.label);
        ++cuts;
        const std::string package = WriteRawArchive(Path("cut.zcf"), a.members, a.options);
        EXPECT_FALSE(OpenPackage(package.c_str()));
        EXPECT_EQ(CheckPackageMember(package.c_str(), "d.bin"), StatusPackageOpenFailed);
        EXPECT_EQ(Extract(package, "d.bin").status, StatusPackageOpenFailed);
    }
    EXPECT_GT(cuts, 0);
}

TEST_F(PackageTest, UnreadableMemberListFailsTheLookups) {
    const std::vector<RawMember> members = {RawStored("a.bin", "a"), Version(), RawStored("d.bin", kData)};
    // What each lookup finds when the end record counts the members so.
    const std::map<std::string, std::vector<std::pair<std::string, int32_t>>> expected = {
        // More: the walk runs into the end record.
        {"end_record_counts_6", {{"d.bin", StatusOk}, {"missing.bin", StatusPackageReadError}}},
        // Fewer: the members past the count are not in the package.
        {"end_record_counts_2", {{"Version.txt", StatusOk}, {"d.bin", StatusPackageReadError}}},
        {"end_record_counts_1", {{"d.bin", StatusPackageVersionMismatch}}},
    };
    size_t seen = 0;
    for (const HostileArchive& a : HostileArchives(members)) {
        const auto it = expected.find(a.label);
        if (it == expected.end()) continue;
        SCOPED_TRACE(a.label);
        ++seen;
        const std::string package = WriteRawArchive(Path("p.zcf"), a.members, a.options);
        for (const auto& [member, status] : it->second)
            EXPECT_EQ(CheckPackageMember(package.c_str(), member.c_str()), status) << member;
    }
    EXPECT_EQ(seen, expected.size());
}

// ---- Names of 255 characters and more -----------------------------------------

TEST_F(PackageTest, LongNamesAreNeverFound) {
    const std::string long_name(300, 'L');
    const std::string package =
        WriteRawArchive(Path("p.zcf"), {Version(), RawStored(long_name, "long"),
                                        RawStored(std::string(254, 'l') + "x", "255")});
    for (const size_t length : {size_t{256}, size_t{257}, size_t{300}, size_t{5000}}) {
        SCOPED_TRACE(length);
        const std::string wanted = std::string(length, 'L');
        EXPECT_EQ(CheckPackageMember(package.c_str(), wanted.c_str()), StatusPackageReadError);
        EXPECT_EQ(Extract(package, wanted).status, StatusPackageReadError);
    }
    // The stored name of 300 is not the first 255 of it either.
    EXPECT_EQ(Extract(package, long_name.substr(0, 255)).status, StatusPackageReadError);
    EXPECT_EQ(Extract(package, std::string(254, 'L') + "X").bytes(), "255");
}

// ---- Many members -------------------------------------------------------------

TEST_F(PackageTest, ThousandsOfMembers) {
    std::vector<RawMember> members;
    for (int i = 0; i < 20000; ++i) members.push_back(RawStored("m" + std::to_string(i) + ".bin", std::to_string(i)));
    members.push_back(Version());
    members.push_back(RawStored("last.bin", kData));
    const std::string package = WriteRawArchive(Path("p.zcf"), members);
    EXPECT_EQ(CheckPackageMember(package.c_str(), "M19999.BIN"), StatusOk);
    EXPECT_EQ(Extract(package, "last.bin").bytes(), kData);
    EXPECT_EQ(Extract(package, "m12345.bin").bytes(), "12345");
    EXPECT_EQ(Extract(package, "m20000.bin").status, StatusPackageReadError);
}

// ---- Claimed sizes of gigabytes ----------------------------------------------

TEST_F(PackageTest, ClaimOfFourGibibytesFailsCleanly) {
    // The buffer of the claimed size is allocated (pages never written cost
    // nothing), or the allocation fails; either way no member comes out.
    for (RawMember m : {RawStored("d.bin", kData), RawDeflated("d.bin", kData)}) {
        m = ClaimingSize(m, 0xFFFFFFF0);
        const std::string package = WriteRawArchive(Path("p.zcf"), {Version(), m});
        EXPECT_EQ(CheckPackageMember(package.c_str(), "d.bin"), StatusOk);
        const Extraction e = Extract(package, "d.bin");
        EXPECT_TRUE(e.status == StatusPackageReadError || e.status == StatusOutOfMemory) << e.status;
        EXPECT_FALSE(e.data);

        m.name = "Version.txt";
        WriteRawArchive(package, {m});
        const int32_t version = CheckPackageMember(package.c_str(), "d.bin");
        EXPECT_TRUE(version == StatusPackageReadError || version == StatusOutOfMemory) << version;
    }
}

#if ZC_ADDRESS_SPACE_LIMIT
[[noreturn]] void ExtractWithLimitedMemory(const std::string& package) {
    const rlimit limit{1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &limit);
    const Extraction e = Extract(package, "d.bin");
    std::fprintf(stderr, "status %d, buffer %s, length %u\n", e.status, e.data ? "given" : "none", e.length);
    std::exit(0);
}
#endif

TEST_F(PackageTest, NoMemoryForTheMemberReportsItsLength) {
#if !ZC_ADDRESS_SPACE_LIMIT
    GTEST_SKIP() << "needs a limit on the address space, not available in this build";
#else
    const std::string package =
        WriteRawArchive(Path("p.zcf"), {Version(), ClaimingSize(RawStored("d.bin", kData), 0xFFFFFFF0)});
    // In a child process whose address space is too small for the claim.
    EXPECT_EXIT(ExtractWithLimitedMemory(package), ::testing::ExitedWithCode(0),
                "status 2, buffer none, length 4294967280");
    WriteRawArchive(package, {ClaimingSize(Version(), 0xFFFFFFF0)});
    EXPECT_EXIT(ExtractWithLimitedMemory(package), ::testing::ExitedWithCode(0), "status 2, buffer none");
#endif
}

// A record whose size field says "see the zip64 field", which gives more than
// 32 bits. Debian's minizip ignores the field and reports the 4 GiB claim;
// one that takes it must not have it cut down to a 32-bit length.
TEST_F(PackageTest, SizeBeyondThirtyTwoBitsIsNoMember) {
    auto zip64 = [](RawMember m, uint64_t size) {
        m.uncompressed_size = 0xFFFFFFFF;
        m.local.uncompressed_size = 0xFFFFFFFF;
        m.extra = std::string("\x01\x00\x08\x00", 4);
        for (int i = 0; i < 8; ++i) m.extra.push_back(static_cast<char>(size >> (8 * i)));
        return m;
    };
    const std::string package = WriteRawArchive(
        Path("p.zcf"), {Version(), zip64(RawStored("d.bin", kData), (uint64_t{1} << 32) + kData.size())});
    EXPECT_EQ(CheckPackageMember(package.c_str(), "d.bin"), StatusOk);
    const Extraction e = Extract(package, "d.bin");
    EXPECT_TRUE(e.status == StatusPackageReadError || e.status == StatusOutOfMemory) << e.status;
    EXPECT_FALSE(e.data);

    WriteRawArchive(package, {zip64(Version(), (uint64_t{1} << 32) + 3)});
    const int32_t version = CheckPackageMember(package.c_str(), "d.bin");
    EXPECT_TRUE(version == StatusPackageReadError || version == StatusOutOfMemory) << version;
}

// unzReadCurrentFile reports its count as an int. A claim whose low 32 bits
// spell the error code that the read returns must not pass for a whole read.
struct CollisionCase {
    const char* label;
    RawMember member;
};

void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.label; }

class ErrorCodeCollisionTest : public PackageTest, public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(ErrorCodeCollisionTest, IsNoWholeRead) {
    RawMember data = GetParam().member;
    data.name = "d.bin";
    const std::string package = WriteRawArchive(Path("p.zcf"), {Version(), data});
    const Extraction e = Extract(package, "d.bin");
    EXPECT_TRUE(e.status == StatusPackageReadError || e.status == StatusOutOfMemory) << e.status;
    EXPECT_FALSE(e.data);

    RawMember version = GetParam().member;
    version.name = "Version.txt";
    WriteRawArchive(package, {version});
    const int32_t status = CheckPackageMember(package.c_str(), "d.bin");
    EXPECT_TRUE(status == StatusPackageReadError || status == StatusOutOfMemory) << status;
}

RawMember Claiming(uint32_t size, RawMember m) { return ClaimingSize(std::move(m), size); }

INSTANTIATE_TEST_SUITE_P(
    Claims, ErrorCodeCollisionTest,
    ::testing::Values(
        // Z_DATA_ERROR (-3)
        CollisionCase{"data_error", Claiming(0xFFFFFFFD, DeflateWithGarbage("d.bin"))},
        // Z_BUF_ERROR (-5): the stream ends before the claim is met.
        CollisionCase{"buffer_error", Claiming(0xFFFFFFFB, DeflateCutShort("d.bin", kData))},
        // UNZ_ERRNO (-1): the compressed bytes run past the end of the file.
        CollisionCase{"read_error_deflated", Claiming(0xFFFFFFFF, CompressedSizeBeyondTheFile("d.bin", kData))},
        CollisionCase{"read_error_stored", [] {
                          RawMember m = Claiming(0xFFFFFFFF, RawStored("d.bin", kData));
                          m.compressed_size = m.local.compressed_size.emplace(1u << 20);
                          return m;
                      }()}),
    [](const ::testing::TestParamInfo<CollisionCase>& info) { return std::string(info.param.label); });

// A deflate stream of the given number of MiB of a short pattern: one
// segment over and over, each ending in a full flush, which restarts the
// history and ends on a byte boundary.
std::string DeflatedPattern(uint32_t mebibytes) {
    std::string mebibyte(1u << 20, '\0');
    for (size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>(i * 7 % 251);
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string segment(deflateBound(&z, static_cast<uLong>(mebibyte.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(mebibyte.data());
    z.avail_in = static_cast<uInt>(mebibyte.size());
    z.next_out = reinterpret_cast<Bytef*>(segment.data());
    z.avail_out = static_cast<uInt>(segment.size());
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    segment.resize(z.total_out);
    deflateEnd(&z);
    std::string stream;
    stream.reserve(segment.size() * mebibytes + 2);
    for (uint32_t i = 0; i < mebibytes; ++i) stream += segment;
    return stream + std::string("\x03\x00", 2);  // an empty final block
}

TEST_F(PackageTest, MemberOfMoreThanTwoGibibytesIsReadWhole) {
    // Its whole read comes back from unzReadCurrentFile as a negative count.
    const uint32_t mebibytes = 2049;
    const uint32_t size = mebibytes << 20;
    RawMember m = RawDeflated("d.bin", "");
    m.payload = DeflatedPattern(mebibytes);
    m.compressed_size = static_cast<uint32_t>(m.payload.size());
    m.uncompressed_size = size;
    const std::string package = WriteRawArchive(Path("p.zcf"), {Version(), m});
    const Extraction e = Extract(package, "d.bin");
    if (sizeof(void*) < 8) {
        // A 32-bit process (the Windows DLL) has no room for 2 GiB.
        EXPECT_EQ(e.status, StatusOutOfMemory);
        return;
    }
    ASSERT_EQ(e.status, StatusOk);
    EXPECT_EQ(e.length, size);
    for (const uint32_t at : {0u, 1u, 250u, 251u, size / 2, size - 1})
        EXPECT_EQ(e.data[at], static_cast<unsigned char>(at % (1u << 20) * 7 % 251)) << at;
}

TEST_F(PackageTest, StoredMemberOfMoreThanTwoGibibytesIsReadWhole) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit process has no room for 2 GiB";
    // A few bytes, then zeros up to just over 2 GiB, left as a hole in the file.
    const std::string head = "head";
    const uint32_t size = (2u << 30) + 4096;
    RawMember m = RawStored("d.bin", head);
    m.hole = size - static_cast<uint32_t>(head.size());
    m.compressed_size = m.uncompressed_size = size;
    const std::string package = WriteRawArchive(Path("p.zcf"), {Version(), m});
    const Extraction e = Extract(package, "d.bin");
    ASSERT_EQ(e.status, StatusOk);
    EXPECT_EQ(e.length, size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data.get()), 4), head);
    for (const uint32_t at : {4u, 1u << 31, size - 1}) EXPECT_EQ(e.data[at], 0) << at;
}

// ---- Nothing left open ----------------------------------------------------------

#ifdef __linux__
size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_F(PackageTest, EveryPathClosesThePackage) {
    std::vector<std::vector<RawMember>> packages = {
        {Version(), RawStored("d.bin", kData)},
        {RawStored("Version.txt", "2.0"), RawStored("d.bin", kData)},
        {ClaimingSize(Version(), 0xFFFFFFFF)},
        {Version(), ClaimingSize(RawStored("d.bin", kData), 0xFFFFFFF0)},
        {},
    };
    for (const HostileVersion& v : HostileVersions()) packages.push_back({v.member, RawStored("d.bin", kData)});
    for (const HostileMember& m : HostileMembers()) packages.push_back({Version(), m.make("d.bin", kData)});
    const size_t before = OpenDescriptors();
    for (size_t i = 0; i < packages.size(); ++i) {
        const std::string package = WriteRawArchive(Path("p" + std::to_string(i) + ".zcf"), packages[i]);
        for (int round = 0; round < 3; ++round) {
            CheckPackageMember(package.c_str(), "d.bin");
            CheckPackageMember(package.c_str(), "missing");
            Extract(package, "d.bin");
            Extract(package, "missing");
        }
    }
    EXPECT_EQ(OpenDescriptors(), before);
}
#endif

}  // namespace
}  // namespace zc::test
