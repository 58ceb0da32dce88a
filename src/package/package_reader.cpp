// SPDX-License-Identifier: MIT
#include "package/package_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/status.h"

namespace zc {
namespace {

// ---- File functions ---------------------------------------------------------
// The archive is read through minizip's own stdio functions, with three
// changes:
// - A window of the file serves the reads from memory. minizip seeks and
//   reads in small pieces: it scans up to the last 64 KiB backwards in steps
//   of 1 KiB for end records, and reads every header field by itself, each
//   a system call or two through stdio. The window covers the end of the
//   file when a read falls there, and runs forward from the read otherwise.
// - A read that comes up short is an error when minizip asks. It asks only
//   after a short read of a header field, where it would otherwise carry on
//   with zeros, so a file cut off inside its end record would still open.
// - The stream starts with one byte of padding that is not in the file.
//   minizip takes an end record at offset 0 for none found, and an archive
//   with no members is nothing but its end record; one byte further on it
//   opens, and minizip skips the padding as it skips any bytes before an
//   archive.

constexpr size_t kWindow = 72 << 10;  // more than the 64 KiB scanned for end records

struct Stream {
    voidpf file = nullptr;
    ZPOS64_T size = 0;      // of the file
    ZPOS64_T position = 0;  // in the stream: 0 is the padding, n + 1 the file's byte n
    ZPOS64_T window_start = 0;  // file offset of window[0]
    size_t window_length = 0;
    bool last_read_short = false;
    unsigned char window[kWindow];
};

const zlib_filefunc64_def& Stdio() {
    static const zlib_filefunc64_def functions = [] {
        zlib_filefunc64_def f;
        fill_fopen64_filefunc(&f);
        return f;
    }();
    return functions;
}

// Loads the window so that it holds the file's byte at offset, if there is one.
bool Cover(Stream* s, ZPOS64_T offset) {
    if (offset >= s->window_start && offset - s->window_start < s->window_length) return true;
    if (offset >= s->size) return false;
    const ZPOS64_T start = s->size - offset <= kWindow ? (s->size > kWindow ? s->size - kWindow : 0) : offset;
    const zlib_filefunc64_def& io = Stdio();
    s->window_length = 0;
    if (io.zseek64_file(io.opaque, s->file, start, ZLIB_FILEFUNC_SEEK_SET) != 0) return false;
    s->window_start = start;
    const auto length = static_cast<uLong>(std::min<ZPOS64_T>(kWindow, s->size - start));
    s->window_length = io.zread_file(io.opaque, s->file, s->window, length);
    return offset - start < s->window_length;
}

voidpf ZCALLBACK StreamOpen(voidpf, const void* path, int mode) {
    const zlib_filefunc64_def& io = Stdio();
    voidpf file = io.zopen64_file(io.opaque, path, mode);
    if (!file) return nullptr;
    ZPOS64_T size = static_cast<ZPOS64_T>(-1);
    if (io.zseek64_file(io.opaque, file, 0, ZLIB_FILEFUNC_SEEK_END) == 0) size = io.ztell64_file(io.opaque, file);
    auto* stream = size == static_cast<ZPOS64_T>(-1) ? nullptr : new (std::nothrow) Stream;
    if (!stream) {
        io.zclose_file(io.opaque, file);
        return nullptr;
    }
    stream->file = file;
    stream->size = size;
    return stream;
}

uLong ZCALLBACK StreamRead(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* s = static_cast<Stream*>(stream);
    auto* out = static_cast<unsigned char*>(buffer);
    uLong done = 0;
    if (size > 0 && s->position == 0) {
        out[done++] = 0;
        s->position = 1;
    }
    while (done < size && Cover(s, s->position - 1)) {
        const ZPOS64_T at = s->position - 1 - s->window_start;
        const uLong chunk = static_cast<uLong>(std::min<ZPOS64_T>(size - done, s->window_length - at));
        std::memcpy(out + done, s->window + at, chunk);
        done += chunk;
        s->position += chunk;
    }
    s->last_read_short = done != size;
    return done;
}

uLong ZCALLBACK StreamWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK StreamTell(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->position; }

long ZCALLBACK StreamSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<Stream*>(stream);
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            s->position = offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_CUR:
            s->position += offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_END:
            s->position = s->size + 1 + offset;
            return 0;
    }
    return -1;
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
    // malloc(0) may answer null; a member of no bytes still gets a buffer.
    MemberBuffer buffer(static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size)));
    if (!buffer) return StatusOutOfMemory;
    if (!ReadCurrentMember(archive.get(), buffer.get(), size)) return StatusPackageReadError;
    *data = std::move(buffer);
    return StatusOk;
}

}  // namespace zc
