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

bool InWindow(const Stream* s, ZPOS64_T offset, size_t length) {
    return offset >= s->window_start && offset - s->window_start + length <= s->window_length;
}

// Loads the window from offset on, or with the end of the file when offset
// lies within a window's length of it.
void Load(Stream* s, ZPOS64_T offset) {
    const ZPOS64_T start = s->size - offset <= kWindow ? (s->size > kWindow ? s->size - kWindow : 0) : offset;
    const zlib_filefunc64_def& io = Stdio();
    s->window_length = 0;
    if (io.zseek64_file(io.opaque, s->file, start, ZLIB_FILEFUNC_SEEK_SET) != 0) return;
    s->window_start = start;
    const auto length = static_cast<uLong>(std::min<ZPOS64_T>(kWindow, s->size - start));
    s->window_length = io.zread_file(io.opaque, s->file, s->window, length);
}

// The length file bytes at offset (length at most kWindow), in the window;
// null when the file ends before them or cannot be read.
const unsigned char* Span(Stream* s, ZPOS64_T offset, size_t length) {
    if (offset > s->size || length > s->size - offset) return nullptr;
    if (!InWindow(s, offset, length)) Load(s, offset);
    return InWindow(s, offset, length) ? s->window + (offset - s->window_start) : nullptr;
}

// Loads the window so that it holds the file's byte at offset, if there is one.
bool Cover(Stream* s, ZPOS64_T offset) { return Span(s, offset, 1) != nullptr; }

// The opaque pointer of the file functions, when not null, is where the
// stream goes once the file is open: ExtractPackageMember reads the
// member's bytes from it itself.
voidpf ZCALLBACK StreamOpen(voidpf opaque, const void* path, int mode) {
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
    if (opaque) *static_cast<Stream**>(opaque) = stream;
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


// unzOpenCurrentFile2, raw or not, refusing every method but stored and
// deflated; UNZ_OK, or another value with nothing left open.
int OpenMember(unzFile archive, int raw) {
    int method = 0;
    const int result = unzOpenCurrentFile2(archive, &method, nullptr, raw);
    if (result != UNZ_OK) return result;
    if (method != 0 && method != Z_DEFLATED) {
        unzCloseCurrentFile(archive);
        return UNZ_BADZIPFILE;
    }
    return UNZ_OK;
}

// The current member's record, when it reads and its size fits 32 bits.
bool GetMemberInfo(unzFile archive, unz_file_info64* info) {
    // The 64-bit form, because the other one silently cuts a size taken from
    // a zip64 field down to the width of uLong.
    return unzGetCurrentFileInfo64(archive, info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
           info->uncompressed_size <= UINT32_MAX;
}

// unzOpen through the stream above; *stream, when asked for, is the
// archive's stream as long as the archive is open.
Archive OpenPackageStream(const char* package_path, Stream** stream) {
    zlib_filefunc64_def io{};
    io.opaque = stream;
    io.zopen64_file = StreamOpen;
    io.zread_file = StreamRead;
    io.zwrite_file = StreamWrite;
    io.ztell64_file = StreamTell;
    io.zseek64_file = StreamSeek;
    io.zclose_file = StreamClose;
    io.zerror_file = StreamError;
    return Archive(unzOpen2_64(package_path, &io));
}

// ---- The data member in one pass ----------------------------------------------
// unzReadCurrentFile copies every piece of the member through a buffer of
// its own and computes a CRC-32 that the reader never examines. The member
// is opened raw instead, which leaves minizip the lookup, the check of the
// local header against the directory record and the position of the data;
// the bytes then go from the stream straight into the member's buffer, or
// are inflated with zlib into it.
//
// The answer is the one unzReadCurrentFile gives, archive for archive.
// It takes the compressed bytes in pieces (kPiece from the start of the
// data, no further than the recorded compressed size), each of which must
// lie in the file whole, and calls inflate once a piece, so that a stream
// that ends early, holds an error or runs out of input fails where it
// fails there; one that goes on past the recorded size is cut there, and
// bytes that miss their CRC-32 are still the member. Inflate is first
// given every piece that lies in the file whole, a megabyte a call, which
// spares it most copies of its output into its history window and the
// slow path for matches that reach before a call's output. Where that
// fills the buffer with no error, the pieces do too: once the buffer is
// full they let inflate go on only through a prefix of the input it saw.
// Anything else runs again in the pieces, which decide whether the member
// is read.
constexpr ZPOS64_T kPiece = 16384;  // minizip's UNZ_BUFSIZE
static_assert(kPiece <= kWindow);
// Input handed to inflate at once outside the window: the member's buffer
// and this much more are all an extraction holds.
constexpr ZPOS64_T kRun = 64 * kPiece;

class MemberReader {
public:
    explicit MemberReader(unzFile archive) : archive_(archive) {}
    ~MemberReader() {
        if (inflating_) inflateEnd(&z_);
        if (open_) unzCloseCurrentFile(archive_);
    }
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // unzOpenCurrentFile and unzGetCurrentFileInfo: false when either fails,
    // the method is neither stored nor deflated, the size needs more than 32
    // bits, or there is no memory to inflate with.
    bool Open() {
        if (OpenMember(archive_, 1) != UNZ_OK) return false;
        open_ = true;
        unz_file_info64 info;
        if (!GetMemberInfo(archive_, &info)) return false;
        size_ = static_cast<uint32_t>(info.uncompressed_size);
        compressed_ = info.compressed_size;
        // Stream positions are one ahead of the file's offsets (the padding).
        const ZPOS64_T position = unzGetCurrentFileZStreamPos64(archive_);
        if (position == 0) return false;
        start_ = position - 1;
        if (info.compression_method == Z_DEFLATED) {
            if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return false;
            inflating_ = true;
        }
        return true;
    }

    uint32_t size() const { return size_; }

    // True when exactly size() bytes went into buffer.
    bool Read(Stream* stream, unsigned char* buffer) {
        if (size_ == 0) return true;
        return inflating_ ? Inflate(stream, buffer) : Copy(stream, buffer);
    }

private:
    bool Copy(Stream* s, unsigned char* buffer) {
        // The pieces that hold size_ bytes must all be recorded and in the file.
        const ZPOS64_T reach = std::min<ZPOS64_T>((size_ + kPiece - 1) / kPiece * kPiece, compressed_);
        if (compressed_ < size_ || start_ > s->size || reach > s->size - start_) return false;
        // From the window when it holds the member, as it often does a small
        // one's; from the file otherwise.
        if (InWindow(s, start_, size_)) {
            std::memcpy(buffer, s->window + (start_ - s->window_start), size_);
            return true;
        }
        const zlib_filefunc64_def& io = Stdio();
        return io.zseek64_file(io.opaque, s->file, start_, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
               io.zread_file(io.opaque, s->file, buffer, size_) == size_;
    }

    bool Inflate(Stream* s, unsigned char* buffer) {
        if (InflateWhole(s, buffer)) return true;
        return inflateReset(&z_) == Z_OK && InflatePieces(s, buffer);
    }

    // True when inflate, given every whole piece in runs of kRun bytes,
    // fills the buffer without an error. How the input is cut changes
    // neither the output nor where an error is met; a run spares inflate
    // the piece's copy of its output into the history window and the slow
    // path for matches that reach before the call's output.
    bool InflateWhole(Stream* s, unsigned char* buffer) {
        ZPOS64_T whole = start_ <= s->size ? std::min(compressed_, s->size - start_) : 0;
        if (whole < compressed_) whole -= whole % kPiece;
        if (whole == 0) return false;
        z_.next_out = buffer;
        z_.avail_out = size_;
        // From the window when it holds them, as it often does a small
        // member's; run by run through one buffer otherwise.
        if (InWindow(s, start_, whole)) {
            z_.next_in = const_cast<Bytef*>(s->window + (start_ - s->window_start));
            z_.avail_in = static_cast<uInt>(whole);
            const int result = inflate(&z_, Z_SYNC_FLUSH);
            return z_.avail_out == 0 && (result == Z_OK || result == Z_STREAM_END);
        }
        const ZPOS64_T run_size = std::min(kRun, whole);
        MemberBuffer run(static_cast<unsigned char*>(std::malloc(run_size)));
        const zlib_filefunc64_def& io = Stdio();
        if (!run || io.zseek64_file(io.opaque, s->file, start_, ZLIB_FILEFUNC_SEEK_SET) != 0) return false;
        for (ZPOS64_T left = whole; left > 0 && z_.avail_out > 0;) {
            const ZPOS64_T bytes = std::min(run_size, left);
            if (io.zread_file(io.opaque, s->file, run.get(), static_cast<uLong>(bytes)) != bytes) return false;
            left -= bytes;
            z_.next_in = run.get();
            z_.avail_in = static_cast<uInt>(bytes);
            const int result = inflate(&z_, Z_SYNC_FLUSH);
            if (result == Z_STREAM_END) break;
            if (result != Z_OK) return false;
        }
        return z_.avail_out == 0;
    }

    bool InflatePieces(Stream* s, unsigned char* buffer) {
        z_.avail_in = 0;
        z_.next_out = buffer;
        z_.avail_out = size_;
        ZPOS64_T at = start_;
        ZPOS64_T left = compressed_;
        while (z_.avail_out > 0) {
            // The window is loaded again only once inflate has taken a piece whole.
            if (z_.avail_in == 0) {
                if (left == 0) return false;
                const ZPOS64_T piece = std::min(kPiece, left);
                const unsigned char* bytes = Span(s, at, piece);
                if (!bytes) return false;
                z_.next_in = const_cast<Bytef*>(bytes);
                z_.avail_in = static_cast<uInt>(piece);
                at += piece;
                left -= piece;
            }
            const int result = inflate(&z_, Z_SYNC_FLUSH);
            if (result == Z_STREAM_END) return z_.avail_out == 0;
            if (result != Z_OK) return false;
        }
        return true;
    }

    unzFile archive_;
    bool open_ = false;
    bool inflating_ = false;
    uint32_t size_ = 0;
    ZPOS64_T start_ = 0;       // file offset of the member's data
    ZPOS64_T compressed_ = 0;  // recorded compressed size
    z_stream z_{};
};

}  // namespace

Archive OpenPackage(const char* package_path) { return OpenPackageStream(package_path, nullptr); }

int OpenCurrentMember(unzFile archive) { return OpenMember(archive, 0); }

bool GetCurrentMemberSize(unzFile archive, uint32_t* size) {
    unz_file_info64 info;
    if (!GetMemberInfo(archive, &info)) return false;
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

namespace {

// The package opened and its version tested: 0, or 30, 33, 32 or 2 and no
// archive.
int32_t OpenTestedPackage(const char* package_path, Archive* archive) {
    *archive = OpenPackage(package_path);
    if (!*archive) return StatusPackageOpenFailed;
    const int32_t status = CheckPackageVersion(archive->get());
    if (status != StatusOk) archive->reset();
    return status;
}

// Present is enough: the member is neither opened nor read.
int32_t LocateMember(unzFile archive, const char* member_name) {
    return unzLocateFile(archive, member_name, kCaseInsensitive) == UNZ_OK ? StatusOk : StatusPackageReadError;
}

}  // namespace

int32_t CheckPackageMember(const char* package_path, const char* member_name) {
    Archive archive;
    if (const int32_t status = OpenTestedPackage(package_path, &archive); status != StatusOk) return status;
    return LocateMember(archive.get(), member_name);
}

int32_t PackageMemberChecks::Check(const char* package_path, const char* member_name) {
    auto package = std::find_if(packages_.begin(), packages_.end(),
                                [package_path](const Package& p) { return p.path == package_path; });
    if (package == packages_.end()) {
        if (packages_.size() == kKept) packages_.erase(packages_.begin());
        Package opened{package_path, nullptr, StatusOk, {}};
        opened.status = OpenTestedPackage(package_path, &opened.archive);
        packages_.push_back(std::move(opened));
        package = packages_.end() - 1;
    } else {
        // The most recently checked last, so that the oldest goes first.
        package = std::rotate(package, package + 1, packages_.end());
    }
    if (package->status != StatusOk) return package->status;
    auto [located, added] = package->members.try_emplace(member_name, StatusOk);
    if (added) located->second = LocateMember(package->archive.get(), member_name);
    return located->second;
}

int32_t ExtractPackageMember(const char* package_path, const char* member_name, MemberBuffer* data,
                             uint32_t* length) {
    data->reset();
    Stream* stream = nullptr;
    const Archive archive = OpenPackageStream(package_path, &stream);
    if (!archive) return StatusPackageOpenFailed;
    // The version test comes first: a package that fails it yields no member.
    if (const int32_t status = CheckPackageVersion(archive.get()); status != StatusOk) return status;
    if (unzLocateFile(archive.get(), member_name, kCaseInsensitive) != UNZ_OK) return StatusPackageReadError;
    MemberReader member(archive.get());
    if (!member.Open()) return StatusPackageReadError;
    const uint32_t size = member.size();
    *length = size;
    // malloc(0) may answer null; a member of no bytes still gets a buffer.
    MemberBuffer buffer(static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size)));
    if (!buffer) return StatusOutOfMemory;
    if (!member.Read(stream, buffer.get())) return StatusPackageReadError;
    *data = std::move(buffer);
    return StatusOk;
}

}  // namespace zc
