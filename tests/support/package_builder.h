// SPDX-License-Identifier: MIT
// Filter packages for tests: well-formed ones written with minizip's zip API,
// and broken ones written byte by byte. Both throw std::runtime_error when
// the file cannot be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zc::test {

// ---- Well-formed archives (minizip's zip API) -------------------------------

enum class Method { Stored, Deflated };

struct PackageMember {
    std::string name;
    std::string bytes;
    Method method = Method::Deflated;
};

// Members go into the archive in the order added.
class PackageBuilder {
public:
    PackageBuilder& Add(std::string name, std::string bytes, Method method = Method::Deflated);
    PackageBuilder& Add(const std::vector<PackageMember>& members);
    // Version.txt holding text, stored.
    PackageBuilder& AddVersion(std::string text = "1.0");
    // A directory entry: the name with a trailing slash, no data.
    PackageBuilder& AddDirectory(std::string name);

    // Writes the archive to path (replacing any file there); returns path.
    std::string Write(const std::string& path) const;

private:
    std::vector<PackageMember> members_;
};

// A valid package at path: Version.txt "1.0", then the description members,
// then the data members. Returns path.
std::string WriteValidPackage(const std::string& path, const std::vector<PackageMember>& descriptions,
                              const std::vector<PackageMember>& data = {});

// ---- Broken archives, written by hand ---------------------------------------

// One member. The central directory record holds the fields below; the local
// header repeats them unless an override says otherwise.
struct RawMember {
    std::string name;
    std::string payload;  // the bytes as they lie in the archive
    uint32_t hole = 0;    // zero bytes after the payload, left as a hole in the file
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    std::string extra;  // extra field of the central directory record only

    struct Local {
        std::optional<std::string> name{};
        std::optional<uint16_t> method{};
        std::optional<uint16_t> flags{};
        std::optional<uint32_t> crc{};
        std::optional<uint32_t> compressed_size{};
        std::optional<uint32_t> uncompressed_size{};
    } local;
};

// Members with true sizes and CRC-32: bytes stored, deflated (raw deflate,
// as zip holds it), or under any method number with the bytes as payload.
RawMember RawStored(std::string name, const std::string& bytes);
RawMember RawDeflated(std::string name, const std::string& bytes);
RawMember RawWithMethod(std::string name, const std::string& bytes, uint16_t method);

struct RawOptions {
    // Entry counts written into the end record; the member count if unset.
    std::optional<uint16_t> entry_count{};
    // Cut the file to this many bytes after writing it whole.
    std::optional<uint64_t> truncate_to{};
};

// Local headers and data in order, then the central directory, then the end
// record: the archive's bytes, or the file at path (returned).
std::string RawArchive(const std::vector<RawMember>& members, const RawOptions& options = {});
std::string WriteRawArchive(const std::string& path, const std::vector<RawMember>& members,
                            const RawOptions& options = {});

// Raw deflate (no zlib header), as a zip member holds it.
std::string Deflate(const std::string& bytes);
uint32_t Crc32(const std::string& bytes);

}  // namespace zc::test
