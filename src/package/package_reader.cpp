#include "package/package_reader.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "frame/status.h"

namespace zc {
namespace {

// ---- File functions ---------------------------------------------------------
// minizip's own stdio functions, with two changes that make it open exactly
// the files that are archives:
// - A read that comes up short is an error when minizip asks. It asks only
//   after a short read of a header field, where it would otherwise carry on
//   with zeros, so a file cut off inside its end record would still open.
// - The stream starts with one byte of padding that is not in the file.
//   minizip takes an end record at offset 0 for none found, and an archive
//   with no members is nothing but its end record; one byte further on it
//   opens, and minizip skips the padding as it skips any bytes before an
//   archive.

struct Stream {
    voidpf file;
    bool at_padding;  // positioned before the file's first byte
    bool last_read_short;
};

const zlib_filefunc64_def& Stdio() {
    static const zlib_filefunc64_def functions = [] {
        zlib_filefunc64_def f;
        fill_fopen64_filefunc(&f);
        return f;
    }();
    return functions;
}

voidpf ZCALLBACK StreamOpen(voidpf, const void* path, int mode) {
    const zlib_filefunc64_def& io = Stdio();
    voidpf file = io.zopen64_file(io.opaque, path, mode);
    if (!file) return nullptr;
    auto* stream = new (std::nothrow) Stream{file, true, false};
    if (!stream) io.zclose_file(io.opaque, file);
    return stream;
}

uLong ZCALLBACK StreamRead(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* s = static_cast<Stream*>(stream);
    auto* out = static_cast<unsigned char*>(buffer);
    uLong done = 0;
    if (s->at_padding && size > 0) {
        out[0] = 0;
        s->at_padding = false;
        done = 1;
    }
    if (done < size) done += Stdio().zread_file(Stdio().opaque, s->file, out + done, size - done);
    s->last_read_short = done != size;
    return done;
}

uLong ZCALLBACK StreamWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK StreamTell(voidpf, voidpf stream) {
    auto* s = static_cast<Stream*>(stream);
    if (s->at_padding) return 0;
    const ZPOS64_T position = Stdio().ztell64_file(Stdio().opaque, s->file);
    return position == static_cast<ZPOS64_T>(-1) ? position : position + 1;
}

long ZCALLBACK StreamSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<Stream*>(stream);
    const zlib_filefunc64_def& io = Stdio();
    ZPOS64_T target = offset;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            // The padding shifts both ends of a relative move alike.
            if (!s->at_padding) return io.zseek64_file(io.opaque, s->file, offset, origin);
            break;
        default:
            s->at_padding = false;
            return io.zseek64_file(io.opaque, s->file, offset, origin);
    }
    s->at_padding = target == 0;
    return io.zseek64_file(io.opaque, s->file, s->at_padding ? 0 : target - 1, ZLIB_FILEFUNC_SEEK_SET);
}

int ZCALLBACK StreamClose(voidpf, voidpf stream) {
    auto* s = static_cast<Stream*>(stream);
    const int result = Stdio().zclose_file(Stdio().opaque, s->file);
    delete s;
    return result;
}

int ZCALLBACK StreamError(voidpf, voidpf stream) {
    auto* s = static_cast<Stream*>(stream);
    return s->last_read_short || Stdio().zerror_file(Stdio().opaque, s->file) != 0;
}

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

MemberBuffer Allocate(uint32_t size) {
    // malloc(0) may answer null; a member of no bytes still gets a buffer.
    return MemberBuffer(static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size)));
}

}  // namespace

Archive OpenPackage(const char* package_path) {
    zlib_filefunc64_def io{};
    io.zopen64_file = StreamOpen;
    io.zread_file = StreamRead;
    io.zwrite_file = StreamWrite;
    io.ztell64_file = StreamTell;
    io.zseek64_file = StreamSeek;
    io.zclose_file = StreamClose;
    io.zerror_file = StreamError;
    return Archive(unzOpen2_64(package_path, &io));
}

int OpenCurrentMember(unzFile archive) {
    int method = 0;
    const int result = unzOpenCurrentFile2(archive, &method, nullptr, 0);
    if (result != UNZ_OK) return result;
    if (method != 0 && method != Z_DEFLATED) {
        unzCloseCurrentFile(archive);
        return UNZ_BADZIPFILE;
    }
    return UNZ_OK;
}

bool GetCurrentMemberSize(unzFile archive, uint32_t* size) {
    // The 64-bit form, because the other one silently cuts a size taken from
    // a zip64 field down to the width of uLong.
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
    if (info.uncompressed_size > UINT32_MAX) return false;
    *size = static_cast<uint32_t>(info.uncompressed_size);
    return true;
}

bool ReadCurrentMember(unzFile archive, void* buffer, uint32_t size) {
    // The count comes back as an int: from 2 GiB on, a whole read is negative
    // just like an error code, so the count of bytes produced decides.
    const int got = unzReadCurrentFile(archive, buffer, size);
    return static_cast<uint32_t>(got) == size && unztell64(archive) == size;
}

int32_t CheckPackageVersion(unzFile archive) {
    if (unzLocateFile(archive, kVersionMember, kCaseInsensitive) != UNZ_OK) return StatusPackageVersionMismatch;
    if (OpenCurrentMember(archive) != UNZ_OK) return StatusPackageReadError;
    const CurrentMember member(archive);
    uint32_t size = 0;
    if (!GetCurrentMemberSize(archive, &size)) return StatusPackageReadError;
    if (size == UINT32_MAX) return StatusOutOfMemory;  // size + 1 must fit in 32 bits
    const MemberBuffer text(static_cast<unsigned char*>(std::malloc(size + 1)));
    if (!text) return StatusOutOfMemory;
    if (!ReadCurrentMember(archive, text.get(), size)) return StatusPackageReadError;
    text[size] = 0;
    // Compared as terminated strings: a zero byte after "1.0" ends the text.
    return std::strcmp(reinterpret_cast<const char*>(text.get()), "1.0") == 0 ? StatusOk
                                                                                : StatusPackageVersionMismatch;
}

int32_t CheckPackageMember(const char* package_path, const char* member_name) {
    const Archive archive = OpenPackage(package_path);
    if (!archive) return StatusPackageOpenFailed;
    if (const int32_t status = CheckPackageVersion(archive.get()); status != StatusOk) return status;
    // Present is enough: the member is neither opened nor read.
    if (unzLocateFile(archive.get(), member_name, kCaseInsensitive) != UNZ_OK) return StatusPackageReadError;
    return StatusOk;
}

int32_t ExtractPackageMember(const char* package_path, const char* member_name, MemberBuffer* data,
                             uint32_t* length) {
    data->reset();
    const Archive archive = OpenPackage(package_path);
    if (!archive) return StatusPackageOpenFailed;
    // The version test comes first: a package that fails it yields no member.
    if (const int32_t status = CheckPackageVersion(archive.get()); status != StatusOk) return status;
    if (unzLocateFile(archive.get(), member_name, kCaseInsensitive) != UNZ_OK) return StatusPackageReadError;
    if (OpenCurrentMember(archive.get()) != UNZ_OK) return StatusPackageReadError;
    const CurrentMember member(archive.get());
    uint32_t size = 0;
    if (!GetCurrentMemberSize(archive.get(), &size)) return StatusPackageReadError;
    *length = size;
    MemberBuffer buffer = Allocate(size);
    if (!buffer) return StatusOutOfMemory;
    if (!ReadCurrentMember(archive.get(), buffer.get(), size)) return StatusPackageReadError;
    *data = std::move(buffer);
    return StatusOk;
}

}  // namespace zc
