// SPDX-License-Identifier: MIT
#include "support/package_builder.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zc::test {
namespace {

// Builds zip archives for tests in two ways. PackageBuilder collects members and has minizip write
// them, which gives consistent headers. The raw path takes RawMember values whose header fields
// may disagree with the data, and EmitRawArchive lays them out through two callbacks, so that the
// same layout goes to a string in RawArchive or to a file in WriteRawArchive. Failures to create
// or write a file end up here as exceptions, and a file already begun stays on disk.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + ": " + path);
}

// ---- Byte layout of the hand-written archive --------------------------------

void Put16(std::string& out, uint32_t value) {
    // Zip fields are little-endian, so the low byte goes first; bits above the low 16 are dropped.
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, uint32_t value) {
    // Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04, the "PK" mark of a local
    // header.
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kDosTime = 0;
// Month 1 shifted left by 5 plus day 1 gives 0x21; the year bits are 0, which stands for 1980.
constexpr uint16_t kDosDate = 0x21;  // 1980-01-01

std::string LocalHeader(const RawMember& m) {
    // An overriding name changes both the length field and the bytes written, so the payload still
    // starts right after this header. The fixed part is 30 bytes.
    const std::string& name = m.local.name.value_or(m.name);
    std::string out;
    Put32(out, kLocalSignature);
    Put16(out, kVersionNeeded);
    Put16(out, m.local.flags.value_or(m.flags));
    Put16(out, m.local.method.value_or(m.method));
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, m.local.crc.value_or(m.crc));
    Put32(out, m.local.compressed_size.value_or(m.compressed_size));
    Put32(out, m.local.uncompressed_size.value_or(m.uncompressed_size));
    Put16(out, static_cast<uint32_t>(name.size()));
    Put16(out, 0);  // extra field length
    return out + name;
}

// Takes its values from the member itself and ignores m.local, which is how the two headers come
// to disagree. The fixed part is 46 bytes, before name and extra field.
std::string CentralRecord(const RawMember& m, uint32_t local_offset) {
    std::string out;
    Put32(out, kCentralSignature);
    Put16(out, kVersionNeeded);  // version made by
    Put16(out, kVersionNeeded);
    Put16(out, m.flags);
    Put16(out, m.method);
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, m.crc);
    Put32(out, m.compressed_size);
    Put32(out, m.uncompressed_size);
    Put16(out, static_cast<uint32_t>(m.name.size()));
    Put16(out, static_cast<uint32_t>(m.extra.size()));
    Put16(out, 0);  // comment length
    Put16(out, 0);  // disk number start
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, local_offset);
    return out + m.name + m.extra;
}

std::string EndRecord(uint16_t entries, uint32_t directory_size, uint32_t directory_offset) {
    std::string out;
    Put32(out, kEndSignature);
    Put16(out, 0);  // this disk
    Put16(out, 0);  // disk of the central directory
    // The count is written twice, for this disk and for the whole archive, so an overridden count
    // is the same in both places.
    Put16(out, entries);
    Put16(out, entries);
    Put32(out, directory_size);
    Put32(out, directory_offset);
    Put16(out, 0);  // comment length
    return out;
}

RawMember RawMemberOf(std::string name, const std::string& bytes, std::string payload, uint16_t method) {
    RawMember m;
    m.name = std::move(name);
    m.payload = std::move(payload);
    m.method = method;
    m.crc = Crc32(bytes);
    // The size is read from m.payload because the parameter has been moved from. CRC and
    // uncompressed size come from the original bytes instead.
    m.compressed_size = static_cast<uint32_t>(m.payload.size());
    m.uncompressed_size = static_cast<uint32_t>(bytes.size());
    return m;
}

}  // namespace

// ---- Well-formed archives ---------------------------------------------------

PackageBuilder& PackageBuilder::Add(std::string name, std::string bytes, Method method) {
    members_.push_back({std::move(name), std::move(bytes), method});
    return *this;
}

PackageBuilder& PackageBuilder::Add(const std::vector<PackageMember>& members) {
    members_.insert(members_.end(), members.begin(), members.end());
    return *this;
}

PackageBuilder& PackageBuilder::AddVersion(std::string text) {
    return Add("Version.txt", std::move(text), Method::Stored);
}

PackageBuilder& PackageBuilder::AddDirectory(std::string name) {
    // "docs" becomes "docs/" and "docs/" stays as it is. The empty test comes first because back()
    // needs a non-empty string.
    if (name.empty() || name.back() != '/') name.push_back('/');
    return Add(std::move(name), "", Method::Stored);
}

std::string PackageBuilder::Write(const std::string& path) const {
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) Fail("cannot create archive", path);
    bool ok = true;
    for (const PackageMember& m : members_) {
        const bool deflated = m.method == Method::Deflated;
        zip_fileinfo info{};
        ok = zipOpenNewFileInZip(zip, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 deflated ? Z_DEFLATED : 0, deflated ? Z_DEFAULT_COMPRESSION : 0) == ZIP_OK;
        for (size_t done = 0; ok && done < m.bytes.size();) {
            // minizip takes an unsigned length, so large members go in pieces of at most 1 GiB:
            // 2.5 GiB takes three writes. An empty member takes none.
            const size_t chunk = std::min<size_t>(m.bytes.size() - done, 1u << 30);
            ok = zipWriteInFileInZip(zip, m.bytes.data() + done, static_cast<unsigned>(chunk)) == ZIP_OK;
            done += chunk;
        }
        // The call stands before && ok so that it runs even after a failed write; the earlier
        // failure is still kept.
        ok = zipCloseFileInZip(zip) == ZIP_OK && ok;
        if (!ok) break;
    }
    // Reached after a break too, because zipClose also frees the handle. Only then may Fail throw.
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    if (!ok) Fail("cannot write archive", path);
    return path;
}

std::string WriteValidPackage(const std::string& path, const std::vector<PackageMember>& descriptions,
                              const std::vector<PackageMember>& data) {
    return PackageBuilder().AddVersion().Add(descriptions).Add(data).Write(path);
}

// ---- Broken archives --------------------------------------------------------

RawMember RawStored(std::string name, const std::string& bytes) {
    return RawMemberOf(std::move(name), bytes, bytes, 0);
}

RawMember RawDeflated(std::string name, const std::string& bytes) {
    return RawMemberOf(std::move(name), bytes, Deflate(bytes), Z_DEFLATED);
}

RawMember RawWithMethod(std::string name, const std::string& bytes, uint16_t method) {
    // The bytes are not compressed, whatever the method number says, so both sizes equal their
    // length.
    return RawMemberOf(std::move(name), bytes, bytes, method);
}

namespace {

// Local headers, payloads and holes in order, then the central directory and
// the end record, each handed to put, each hole's length to skip. Returns
// the archive's length.
template <typename Put, typename Skip>
uint64_t EmitRawArchive(const std::vector<RawMember>& members, const RawOptions& options, Put put, Skip skip) {
    std::string directory;
    uint64_t offset = 0;
    for (const RawMember& m : members) {
        // The record needs the offset where this member's local header starts, so it is made
        // before offset moves on. A stored member "a" of 3 bytes at 0 takes 31 + 3 bytes, so the
        // next one starts at 34.
        directory += CentralRecord(m, static_cast<uint32_t>(offset));
        const std::string header = LocalHeader(m);
        put(header);
        put(m.payload);
        if (m.hole) skip(m.hole);
        // A hole moves later offsets but is not added to compressed_size, which stays as the
        // caller set it.
        offset += header.size() + m.payload.size() + m.hole;
    }
    const uint16_t entries = options.entry_count.value_or(static_cast<uint16_t>(members.size()));
    // The arguments are worked out before the append, so the directory size leaves out the end
    // record, and offset is still where the directory starts.
    directory += EndRecord(entries, static_cast<uint32_t>(directory.size()), static_cast<uint32_t>(offset));
    put(directory);
    return offset + directory.size();
}

}  // namespace

std::string RawArchive(const std::vector<RawMember>& members, const RawOptions& options) {
    std::string archive;
    EmitRawArchive(
        members, options, [&](const std::string& bytes) { archive += bytes; },
        [&](uint32_t hole) { archive.append(hole, '\0'); });
    // The optional is tested, not its value, so 0 is a real cut that leaves nothing. A cut at or
    // past the end changes nothing.
    if (options.truncate_to && *options.truncate_to < archive.size()) archive.resize(*options.truncate_to);
    return archive;
}

std::string WriteRawArchive(const std::string& path, const std::vector<RawMember>& members,
                            const RawOptions& options) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) Fail("cannot create archive", path);
    // Seeking past the end writes nothing by itself. The directory written last, after any hole,
    // is what gives the file its full length.
    const uint64_t size = EmitRawArchive(
        members, options,
        [&](const std::string& bytes) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); },
        [&](uint32_t hole) { out.seekp(hole, std::ios::cur); });
    // Closing flushes the buffer, so the check below also catches late write errors, and no
    // buffered bytes can land after the file is cut.
    out.close();
    if (!out) Fail("cannot write archive", path);
    if (options.truncate_to && *options.truncate_to < size) std::filesystem::resize_file(path, *options.truncate_to);
    return path;
}

std::string Deflate(const std::string& bytes) {
    z_stream z{};
    // Negative window bits make zlib leave out its own header and checksum, giving the raw stream
    // a zip member holds.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // With deflateBound bytes of room, a single deflate call with Z_FINISH can complete the
    // stream, so no loop is needed.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // The state is freed before the result is checked, so the throw below does not leak it.
    deflateEnd(&z);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

uint32_t Crc32(const std::string& bytes) {
    // crc32_z takes a size_t length, so the input need not be split. Empty input gives 0.
    return static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

}  // namespace zc::test
