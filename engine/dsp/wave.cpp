// SPDX-License-Identifier: MIT
#include "dsp/wave.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace zc::engine {

namespace {

// Reads a RIFF WAVE image in memory into a planar Response, and writes a Response back to bytes.
// DecodeWave bounds the file with ClaimedWaveLength, lets ParseChunks and ParseFormat fill a
// Layout, then gives libsndfile a rebuilt header followed by the original data body and checks
// that both readings agree before it copies samples. EncodeWave goes the other way, into a growing
// vector. Both reach libsndfile through the same callbacks, whose shared state is a MemoryFile.
// Decoding assigns *out only after the last sample has passed its checks.
constexpr size_t kRiffHeader = 12;  // "RIFF", size, "WAVE"
constexpr size_t kChunkHeader = 8;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The 14 bytes after the format code in the GUID of KSDATAFORMAT_SUBTYPE_PCM
// and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.
constexpr std::array<unsigned char, 14> kSubformatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: FE FF reads
// as 0xFFFE.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
// Compares exactly four bytes, so p needs four readable ones and the id "fmt " its trailing space.
bool IsId(const unsigned char* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// Returns false so that a caller can set the reason and leave in one statement.
bool Fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
}

// What our own parser found: ParseFormat fills the sample format, ParseChunks the sizes and
// offsets. Later steps take their buffer sizes from here.
struct Layout {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    bool is_float = false;
    size_t data_bytes = 0;
    size_t frames = 0;
    size_t format_at = 0;  // offsets of the two chunks' bodies in the file
    size_t format_bytes = 0;
    size_t data_at = 0;
};

// The caller guarantees that size bytes are readable at body; the checks on size here keep each
// read inside the chunk.
bool ParseFormat(const unsigned char* body, size_t size, Layout* layout, std::string* why) {
    if (size < 16) return Fail(why, "malformed: the fmt chunk is shorter than 16 bytes");
    uint16_t tag = Le16(body);
    layout->channels = Le16(body + 2);
    layout->rate = Le32(body + 4);
    const uint16_t block_align = Le16(body + 12);
    layout->bits = Le16(body + 14);
    if (tag == kFormatExtensible) {
        // 40 bytes are the 16 basic ones, a 2-byte extension size and the 22-byte extension; the
        // sub-format GUID read below ends exactly there.
        if (size < 40 || Le16(body + 16) < 22) return Fail(why, "malformed: WAVE_FORMAT_EXTENSIBLE without its extension");
        const uint16_t valid_bits = Le16(body + 18);
        // Zero is accepted as unspecified. Otherwise the samples must use their whole container:
        // 20 valid bits in 24 are refused.
        if (valid_bits != 0 && valid_bits != layout->bits)
            return Fail(why, "unsupported: " + std::to_string(valid_bits) + " valid bits in " +
                                 std::to_string(layout->bits) + "-bit samples");
        if (std::memcmp(body + 26, kSubformatTail.data(), kSubformatTail.size()) != 0)
            return Fail(why, "unsupported: an extensible sub-format that is neither PCM nor float");
        // The GUID starts with the real format code, so from here on extensible and plain files
        // take the same path.
        tag = Le16(body + 24);
    }
    if (tag == kFormatPcm && (layout->bits == 16 || layout->bits == 24 || layout->bits == 32)) {
        layout->is_float = false;
    } else if (tag == kFormatFloat && layout->bits == 32) {
        layout->is_float = true;
    } else {
        return Fail(why, "unsupported sample format (format tag " + std::to_string(tag) + ", " +
                             std::to_string(layout->bits) + " bits): PCM 16, 24 or 32 bits or 32-bit float are played");
    }
    Routing routing;
    // Only the verdict matters here; the routing itself is derived again in DecodeWave.
    if (!RoutingOf(layout->channels, &routing))
        return Fail(why, "unsupported: " + std::to_string(layout->channels) +
                             " channels (1 mono, 2 stereo or 4 true stereo are played)");
    if (layout->rate < kMinRate || layout->rate > kMaxRate)
        return Fail(why, "unsupported sample rate " + std::to_string(layout->rate) + " Hz");
    // Stereo at 24 bits must give 2 * 3 = 6. Any other value would mean padded samples, which the
    // frame count does not allow for.
    if (block_align != layout->channels * (layout->bits / 8))
        return Fail(why, "malformed: block alignment " + std::to_string(block_align) + " does not match " +
                             std::to_string(layout->channels) + " channels of " + std::to_string(layout->bits) +
                             " bits");
    return true;
}

// The chunks of the file in [data, data + length): one fmt chunk, one data
// chunk, nothing running past the end.
bool ParseChunks(const unsigned char* data, size_t length, Layout* layout, std::string* why) {
    bool have_format = false, have_data = false;
    // Needs length >= kRiffHeader, which DecodeWave checks first; otherwise the unsigned
    // subtraction in the loop condition would wrap.
    size_t pos = kRiffHeader;
    while (length - pos >= kChunkHeader) {
        const unsigned char* header = data + pos;
        const size_t size = Le32(header + 4);
        const size_t body = pos + kChunkHeader;
        // Compared with what is left rather than as body + size, a sum that could overflow a
        // 32-bit size_t.
        if (size > length - body) {
            if (IsId(header, "data"))
                return Fail(why, "truncated: the data chunk holds " + std::to_string(size) + " bytes, the file ends after " +
                                     std::to_string(length - body));
            return Fail(why, "malformed: a chunk runs past the end of the file");
        }
        // The two chunks may come in either order; chunks with other ids are stepped over,
        // whatever they hold.
        if (IsId(header, "fmt ")) {
            if (have_format) return Fail(why, "malformed: two fmt chunks");
            if (!ParseFormat(data + body, size, layout, why)) return false;
            layout->format_at = body;
            layout->format_bytes = size;
            have_format = true;
        } else if (IsId(header, "data")) {
            if (have_data) return Fail(why, "malformed: two data chunks");
            layout->data_bytes = size;
            layout->data_at = body;
            have_data = true;
        }
        // Chunks are padded to an even length; the pad may be missing at the end.
        pos = body + size + (size & 1);
        // With the last pad byte missing, pos ends one past length: a 13-byte body at 44 in a
        // 57-byte file gives 58. Without this break length - pos would wrap and the loop would
        // read beyond the file.
        if (pos >= length) break;
    }
    if (!have_format) return Fail(why, "malformed: no fmt chunk");
    if (!have_data) return Fail(why, "malformed: no data chunk");
    // Cannot be zero, since ParseFormat let through only 1, 2 or 4 channels of at least 16 bits.
    const size_t frame_bytes = size_t{layout->channels} * (layout->bits / 8);
    if (layout->data_bytes % frame_bytes != 0)
        return Fail(why, "malformed: the data chunk is not a whole number of frames");
    layout->frames = layout->data_bytes / frame_bytes;
    if (layout->frames == 0) return Fail(why, "the response has no frames");
    // Tested before DecodeWave allocates its sample buffers, so this also bounds their size. The
    // frames are counted at the file's own rate.
    if (layout->frames > kMaxResponseFrames)
        return Fail(why, "the response has " + std::to_string(layout->frames) + " frames, more than the " +
                             std::to_string(kMaxResponseFrames) + " played");
    return true;
}

// libsndfile's virtual I/O over memory: read-only over a header followed by
// a body (two blocks seen as one file), or over a growing buffer for writing.
struct MemoryFile {
    // The struct owns none of its buffers, so they must outlive the SNDFILE that uses it. Both
    // users initialise it by position, so the order of the fields matters.
    const unsigned char* data = nullptr;
    // Non-null means writing, and reads then come from this buffer as well; null selects the
    // header and body view.
    std::vector<unsigned char>* sink = nullptr;
    sf_count_t size = 0;
    sf_count_t pos = 0;
    const unsigned char* body = nullptr;  // read-only: the file from header_size on
    sf_count_t header_size = 0;
};

sf_count_t FileLength(void* user) { return static_cast<MemoryFile*>(user)->size; }
// Any whence other than SEEK_SET and SEEK_CUR counts from the end. A refused seek leaves the
// position as it was.
sf_count_t FileSeek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->pos : file->size;
    const sf_count_t target = base + offset;
    // Past the end is a place, as in a file: reads there find nothing.
    // (Refused, it left libsndfile where it was, parsing the data as chunks.)
    if (target < 0) return -1;
    file->pos = target;
    return file->pos;
}
sf_count_t FileRead(void* out, sf_count_t count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    // A position past the end makes the difference negative, which the clamp turns into a read of
    // 0 bytes.
    const sf_count_t n = std::clamp<sf_count_t>(file->size - file->pos, 0, count);
    auto* to = static_cast<unsigned char*>(out);
    sf_count_t done = 0;
    if (file->sink) {
        if (n > 0) std::memcpy(to, file->sink->data() + file->pos, static_cast<size_t>(n));
        done = n;
    } else {
        // A read may straddle the two blocks: with a 44-byte header, 10 bytes from position 40
        // take 4 from the header and then 6 from the start of the body.
        if (file->pos < file->header_size) {
            done = std::min(n, file->header_size - file->pos);
            std::memcpy(to, file->data + file->pos, static_cast<size_t>(done));
        }
        if (n > done)
            std::memcpy(to + done, file->body + (file->pos + done - file->header_size), static_cast<size_t>(n - done));
        done = n;
    }
    file->pos += done;
    return done;
}
sf_count_t FileWrite(const void* in, sf_count_t count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    if (!file->sink) return 0;
    const size_t end = static_cast<size_t>(file->pos + count);
    // Only ever grows: libsndfile seeks back to rewrite the header, and that must not cut off the
    // samples behind it. A gap left by a seek past the end is filled with zeros.
    if (end > file->sink->size()) file->sink->resize(end);
    std::memcpy(file->sink->data() + file->pos, in, static_cast<size_t>(count));
    file->pos += count;
    file->size = static_cast<sf_count_t>(file->sink->size());
    return count;
}
sf_count_t FileTell(void* user) { return static_cast<MemoryFile*>(user)->pos; }

// The order is fixed by SF_VIRTUAL_IO: length, seek, read, write, tell.
SF_VIRTUAL_IO MemoryIo() { return SF_VIRTUAL_IO{FileLength, FileSeek, FileRead, FileWrite, FileTell}; }

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

// "RIFF", "WAVE", the file's own fmt chunk and the data chunk's header; the
// data chunk's body follows it in the view libsndfile reads.
std::vector<unsigned char> CanonicalHeader(const unsigned char* data, const Layout& layout) {
    // An odd-sized chunk takes a pad byte that its own size field does not count.
    const size_t format_padded = layout.format_bytes + (layout.format_bytes & 1);
    std::vector<unsigned char> out(kRiffHeader + 2 * kChunkHeader + format_padded, 0);
    unsigned char* at = out.data();
    const auto put_id = [&at](const char* id) {
        std::memcpy(at, id, 4);
        at += 4;
    };
    const auto put_le32 = [&at](size_t value) {
        for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<unsigned char>(value >> shift);
    };
    put_id("RIFF");
    // The RIFF size leaves out its own 8-byte header: a 16-byte fmt chunk and 1000 bytes of data
    // give 4 + 16 + 16 + 1000 = 1036, for a view of 1044 bytes.
    put_le32(4 + 2 * kChunkHeader + format_padded + layout.data_bytes);
    put_id("WAVE");
    put_id("fmt ");
    put_le32(layout.format_bytes);
    std::memcpy(at, data + layout.format_at, layout.format_bytes);
    at += format_padded;  // a pad byte stays 0
    put_id("data");
    put_le32(layout.data_bytes);
    return out;
}

// Relies on ParseFormat having admitted only 16, 24 and 32 bits, so the last case needs no test.
int SubtypeOf(const Layout& layout) {
    if (layout.is_float) return SF_FORMAT_FLOAT;
    return layout.bits == 16 ? SF_FORMAT_PCM_16 : layout.bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32;
}

}  // namespace

// Sets *length only on success. Bytes after the claimed end are tolerated, and DecodeWave never
// looks at them.
bool ClaimedWaveLength(const unsigned char* data, size_t size, size_t* length, std::string* why) {
    if (size < kRiffHeader)
        return Fail(why, "truncated: the member holds " + std::to_string(size) + " bytes, fewer than the " +
                             std::to_string(kRiffHeader) + " of a RIFF WAVE header");
    if (!IsId(data, "RIFF")) return Fail(why, "not a RIFF WAVE file");
    // The RIFF size does not count the 8 bytes of id and size in front of it.
    const size_t claimed = size_t{Le32(data + 4)} + 8;
    if (claimed > kMaxWaveBytes)
        return Fail(why, "the file claims " + std::to_string(claimed) + " bytes, more than the " +
                             std::to_string(kMaxWaveBytes) + " accepted");
    if (claimed > size)
        return Fail(why, "truncated: the header claims " + std::to_string(claimed) + " bytes, the member holds " +
                             std::to_string(size));
    *length = claimed;
    return true;
}

bool DecodeWave(const unsigned char* data, size_t size, Response* out, std::string* why) {
    size_t length;
    if (!ClaimedWaveLength(data, size, &length, why)) return false;
    // The claimed length can be shorter than the bytes present: a size field of 0 gives 8, too
    // short for the "WAVE" id and for ParseChunks.
    if (length < kRiffHeader || !IsId(data + 8, "WAVE")) return Fail(why, "not a RIFF WAVE file");

    Layout layout;
    if (!ParseChunks(data, length, &layout, why)) return false;

    // libsndfile sees the two chunks we play and nothing else: its parsers of
    // metadata chunks are not safe on hostile input (a top-level INFO chunk
    // with a negative inner size makes sf_open loop for ever).
    const std::vector<unsigned char> header = CanonicalHeader(data, layout);
    // header, file and io are declared before sndfile and so destroyed after it, which keeps the
    // callbacks valid while sf_close runs.
    MemoryFile file{header.data(), nullptr, static_cast<sf_count_t>(header.size() + layout.data_bytes), 0,
                    data + layout.data_at, static_cast<sf_count_t>(header.size())};
    SF_VIRTUAL_IO io = MemoryIo();
    SF_INFO info{};
    Sndfile sndfile(sf_open_virtual(&io, SFM_READ, &info, &file));
    // With no handle to ask, the null argument fetches the error of the failed open.
    if (!sndfile) return Fail(why, std::string("libsndfile refused it: ") + sf_strerror(nullptr));
    const int major = info.format & SF_FORMAT_TYPEMASK;
    // More than a sanity check: sf_readf_float writes info.channels values per frame into a buffer
    // sized from the layout, so a disagreement on channels could overrun it.
    if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || (info.format & SF_FORMAT_SUBMASK) != SubtypeOf(layout) ||
        info.channels != layout.channels || info.samplerate != static_cast<int>(layout.rate) ||
        info.frames != static_cast<sf_count_t>(layout.frames)) {
        return Fail(why, "malformed: libsndfile reads it differently from its chunks");
    }

    Response response;
    response.rate = layout.rate;
    // Cannot fail here, as ParseFormat has already accepted this channel count.
    RoutingOf(layout.channels, &response.routing);
    response.channels.assign(layout.channels, std::vector<float>(layout.frames));
    constexpr size_t kBlock = 4096;
    std::vector<float> interleaved(kBlock * layout.channels);
    size_t done = 0;
    while (done < layout.frames) {
        // The last block may be short: 10000 frames are read as 4096, 4096 and 1808.
        const size_t want = std::min(kBlock, layout.frames - done);
        // Integer samples arrive scaled to [-1, 1), so a 16-bit 16384 becomes 0.5.
        const sf_count_t got = sf_readf_float(sndfile.get(), interleaved.data(), static_cast<sf_count_t>(want));
        if (got != static_cast<sf_count_t>(want)) return Fail(why, "truncated: libsndfile read fewer frames than the data chunk holds");
        for (size_t f = 0; f < want; ++f) {
            for (size_t c = 0; c < layout.channels; ++c) {
                const float v = interleaved[f * layout.channels + c];
                // Float files can carry NaN or infinity, and one such tap would spoil the
                // convolved sound.
                if (!std::isfinite(v)) return Fail(why, "a sample is not a finite number");
                response.channels[c][done + f] = v;
            }
        }
        done += want;
    }
    *out = std::move(response);
    return true;
}

std::vector<unsigned char> EncodeWave(const Response& response, SampleFormat format, bool extensible) {
    // Indexed by the value of SampleFormat, so the order here must follow its enumerators.
    static constexpr int kSubtypes[] = {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT};
    std::vector<unsigned char> bytes;
    MemoryFile file{nullptr, &bytes, 0, 0};
    SF_VIRTUAL_IO io = MemoryIo();
    SF_INFO info{};
    info.samplerate = static_cast<int>(response.rate);
    info.channels = response.channel_count();
    info.format = (extensible ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | kSubtypes[static_cast<int>(format)];
    {
        // The inner scope closes the file before bytes is returned, because sf_close completes the
        // header through the callbacks.
        Sndfile sndfile(sf_open_virtual(&io, SFM_WRITE, &info, &file));
        // An empty vector is the only sign of failure, for example when libsndfile refuses the
        // rate or channel count.
        if (!sndfile) return {};
        // Full-scale integers stay full scale; what does not fit is clipped.
        sf_command(sndfile.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
        // Every channel must be as long as the first, whose length frames() reports.
        std::vector<float> interleaved(response.frames() * response.channels.size());
        for (size_t f = 0; f < response.frames(); ++f)
            for (size_t c = 0; c < response.channels.size(); ++c)
                interleaved[f * response.channels.size() + c] = response.channels[c][f];
        sf_writef_float(sndfile.get(), interleaved.data(), static_cast<sf_count_t>(response.frames()));
    }
    return bytes;
}

}  // namespace zc::engine
