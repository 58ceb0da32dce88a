// SPDX-License-Identifier: MIT
#include "dsp/wave.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "responses.h"

namespace zc::engine::test {
namespace {

using Bytes = std::vector<unsigned char>;

// Checks the WAVE decoder from two sides. Files written by EncodeWave must decode to the response
// they came from, and files built by hand must be accepted or refused with a stated reason. The
// hand-built ones flow from Put16 and Put32 through Fmt, Extensible and Data into chunks, which
// Riff joins into one byte buffer for Decode. Refusals are table driven: a row pairs a buffer with
// a piece of the expected message, so rewording a message in the decoder means editing the rows
// that quote it.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
// Writes the low half first, so 48000 (0xBB80) becomes 80 BB 00 00, the little-endian order RIFF
// uses.
void Put32(Bytes& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}

// The body is kept without its pad byte. Riff adds that, so an odd body needs no care from the
// caller.
struct Chunk {
    std::string id;
    Bytes body;
    std::optional<uint32_t> declared = std::nullopt;  // a size field other than the body's
};

// A RIFF file put together chunk by chunk, for the layouts the encoder never
// writes. riff_size overrides the size at offset 4.
Bytes Riff(const std::vector<Chunk>& chunks, std::optional<uint32_t> riff_size = {}, const char* form = "WAVE") {
    // The size at offset 4 stays zero until the chunks are in, because their total length is not
    // known before.
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(form[i]));
    for (const Chunk& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        // A declared size changes this field alone. {"data", Bytes(4, 0), 400} writes 400 and then
        // four bytes, which is how a chunk is made to run past the end.
        Put32(b, c.declared.value_or(static_cast<uint32_t>(c.body.size())));
        b.insert(b.end(), c.body.begin(), c.body.end());
        // The pad byte is not counted in the chunk's own size: a LIST body of 3 bytes says 3 and
        // takes up 4.
        if (c.body.size() % 2) b.push_back(0);
    }
    // The RIFF size leaves out the first 8 bytes but includes the pad bytes, since it is taken
    // from the finished buffer. With no chunks the buffer holds 12 bytes and the field says 4.
    const uint32_t size = riff_size.value_or(static_cast<uint32_t>(b.size() - 8));
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(size >> (8 * i));
    return b;
}

// Builds the plain 16-byte fmt body. Two channels of 16 bits give a block alignment of 4 and, at
// 48000 Hz, a byte rate of 192000.
Chunk Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, std::optional<uint16_t> align = {}) {
    Bytes f;
    // Passing align lets a case contradict the product, or replace one that comes out as zero: one
    // channel of 4 bits is 4 / 8 = 0 in integers, so the ADPCM case passes 256.
    const uint16_t block = align.value_or(static_cast<uint16_t>(channels * bits / 8));
    Put16(f, tag);
    Put16(f, channels);
    Put32(f, rate);
    Put32(f, rate * block);
    Put16(f, block);
    Put16(f, bits);
    return {"fmt ", f};
}

// Grows the 16-byte body of Fmt to 40: 2 bytes for the extension's length, then the 22 it
// announces. Those are valid bits (2), channel mask (4), and a 16-byte sub-format identifier whose
// first two bytes are the format tag and whose other 14 are the tail.
Chunk Extensible(uint16_t subformat, uint16_t channels, uint16_t bits, uint16_t valid_bits) {
    Chunk c = Fmt(0xFFFE, channels, 48000, bits);
    Put16(c.body, 22);
    Put16(c.body, valid_bits);
    Put32(c.body, 0);
    Put16(c.body, subformat);
    const unsigned char tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    c.body.insert(c.body.end(), tail, tail + sizeof tail);
    return c;
}

// The sample values do not matter here, the byte count does: Data(6) against 16-bit stereo frames
// of 4 bytes is a frame and a half.
Chunk Data(size_t bytes) { return {"data", Bytes(bytes, 0x11)}; }

bool Decode(const Bytes& bytes, Response* out, std::string* why) { return DecodeWave(bytes.data(), bytes.size(), out, why); }

// Runs 24 combinations: four formats, plain and extensible headers, three channel counts. The 777
// frames are odd on purpose of coverage: in mono PCM 24 they make 2331 bytes, an odd data chunk.
TEST(Wave, EveryFormatAndChannelLayoutDecodesToWhatWasWritten) {
    struct Format {
        SampleFormat format;
        const char* name;
        double tolerance;  // one step of the format, or float's own rounding
    };
    // Integer formats may be off by a step, and 1e-7 leaves room for a float's rounding just below
    // 1, about 6e-8. Float 32 has a tolerance of zero, so it must come back bit for bit in value.
    const Format formats[] = {{SampleFormat::kPcm16, "PCM 16", 1.0 / 32768},
                              {SampleFormat::kPcm24, "PCM 24", 1.0 / 8388608},
                              {SampleFormat::kPcm32, "PCM 32", 1e-7},
                              {SampleFormat::kFloat32, "float 32", 0.0}};
    for (const Format& f : formats) {
        for (bool extensible : {false, true}) {
            for (int channels : {1, 2, 4}) {
                SCOPED_TRACE(std::string(f.name) + (extensible ? " extensible, " : ", ") + std::to_string(channels) +
                             " channel(s)");
                const Response written = MakeResponse(44100, channels, 777, 3);
                const Bytes bytes = EncodeWave(written, f.format, extensible);
                Response read;
                std::string why;
                ASSERT_TRUE(Decode(bytes, &read, &why)) << why;
                EXPECT_EQ(read.rate, 44100u);
                EXPECT_EQ(read.routing, written.routing);
                // Has to stop the test on a mismatch, because the next line indexes read.channels
                // by the written count.
                ASSERT_EQ(read.channel_count(), channels);
                for (int c = 0; c < channels; ++c) EXPECT_LE(MaxError(read.channels[c], written.channels[c]), f.tolerance);
            }
        }
    }
}

TEST(Wave, OnlyTheBytesTheFileClaimsAreRead) {
    Bytes bytes = EncodeWave(MakeResponse(48000, 2, 100, 1), SampleFormat::kFloat32);
    size_t claimed = 0;
    std::string why;
    ASSERT_TRUE(ClaimedWaveLength(bytes.data(), bytes.size(), &claimed, &why)) << why;
    EXPECT_EQ(claimed, bytes.size());

    Response plain, padded;
    ASSERT_TRUE(Decode(bytes, &plain, &why)) << why;
    // Taken before the buffer grows, because the truncated copy further down and its expected
    // message need the file's own length.
    const size_t length = bytes.size();
    bytes.insert(bytes.end(), 333, 0xAB);  // what follows is not the file's
    ASSERT_TRUE(DecodeWave(bytes.data(), bytes.size(), &padded, &why)) << why;
    // Compared exactly: both decodes start from the same file bytes, so the 333 trailing ones may
    // not change a single sample.
    EXPECT_EQ(padded.channels, plain.channels);

    // A claimed length past what is there is refused before anything is read.
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length - 1));
    EXPECT_FALSE(Decode(cut, &padded, &why));
    EXPECT_EQ(why, "truncated: the header claims " + std::to_string(length) + " bytes, the member holds " +
                       std::to_string(length - 1));
}

// The claimed length is the RIFF size plus 8. The rows check three limits against it in turn: 12
// bytes for a header, 64 MiB at most, and the number of bytes held.
TEST(Wave, TheClaimedLengthIsReadFromTheHeaderAloneAndBelievedOnlyAsFarAsTheBytesReach) {
    // Each buffer exactly as long as its bytes, on the heap: AddressSanitizer
    // sees any read past them.
    const auto header = [](uint32_t riff_size, size_t held) {
        // The final resize works both ways. header(4, 7) cuts the 12 header bytes down to 7, and
        // header(100, 200) fills up with zeros to 200.
        Bytes b = {'R', 'I', 'F', 'F'};
        Put32(b, riff_size);
        b.insert(b.end(), {'W', 'A', 'V', 'E'});
        b.resize(held, 0);
        return b;
    };
    // The sizes sit on the edges. (64 << 20) - 7 plus 8 is one byte over 64 MiB, while (64 << 20)
    // - 8 plus 8 is exactly the limit and fails just for want of bytes. 0xFFFFFFFF plus 8 would
    // wrap to 7 in 32 bits, so the sum has to be made in a wider type to give the expected
    // refusal.
    struct Case {
        const char* label;
        Bytes bytes;
        size_t claimed;  // 0: refused
        const char* reason;
    } cases[] = {
        {"nothing", {}, 0, "the member holds 0 bytes, fewer than the 12 of a RIFF WAVE header"},
        {"four bytes", {'R', 'I', 'F', 'F'}, 0, "the member holds 4 bytes, fewer than the 12"},
        {"seven bytes", header(4, 7), 0, "the member holds 7 bytes, fewer than the 12"},
        {"eleven bytes", header(4, 11), 0, "the member holds 11 bytes, fewer than the 12"},
        {"64 MiB and one byte", header((64 << 20) - 7, 12), 0, "more than the 67108864 accepted"},
        {"4 GiB", header(0xFFFFFFFF, 12), 0, "more than the 67108864 accepted"},
        {"16 MiB in 556 bytes", header(16 << 20, 556), 0,
         "the header claims 16777224 bytes, the member holds 556"},
        {"one byte more than held", header(100, 107), 0, "the header claims 108 bytes, the member holds 107"},
        {"exactly what is held", header(100, 108), 108, ""},
        {"less than is held", header(100, 200), 108, ""},
        {"exactly 64 MiB", header((64 << 20) - 8, 12), 0, "the header claims 67108864 bytes, the member holds 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        size_t claimed = 0;
        std::string why;
        EXPECT_EQ(ClaimedWaveLength(c.bytes.data(), c.bytes.size(), &claimed, &why), c.claimed != 0);
        // On a refusal this requires the output to be 0, the value it started with, so a refused
        // length must not leak out to the caller.
        EXPECT_EQ(claimed, c.claimed);
        if (c.claimed == 0) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
    }
}

TEST(Wave, OtherChunksAndTheirPaddingArePassedOver) {
    Bytes pcm;
    // PCM 16 is scaled by 32768, so 16384, -16384 and 8192 come out as 0.5, -0.5 and 0.25, which a
    // float holds exactly.
    for (int16_t v : {16384, -16384, 8192}) Put16(pcm, static_cast<uint16_t>(v));
    // The odd LIST chunk stands before fmt, so a decoder that forgot its pad byte would look for
    // every later chunk one byte too early.
    const Bytes bytes = Riff({{"LIST", Bytes(3, 'x')}, Fmt(1, 1, 48000, 16), {"fact", Bytes(4, 0)}, {"data", pcm}});
    Response r;
    std::string why;
    ASSERT_TRUE(Decode(bytes, &r, &why)) << why;
    EXPECT_EQ(r.channels[0], (std::vector<float>{0.5f, -0.5f, 0.25f}));

    // Metadata libsndfile would parse itself and loop on (a top-level INFO
    // chunk whose inner chunk claims 0xFFFFFFF8 bytes) is not shown to it.
    const Bytes info = {1, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0x80, 0, 0, 0xAA, 0, 0x36};
    ASSERT_TRUE(Decode(Riff({Fmt(3, 1, 48000, 32), {"INFO", info}, {"data", Bytes(8, 0)}}), &r, &why)) << why;
    EXPECT_EQ(r.channels[0], (std::vector<float>{0.0f, 0.0f}));

    // Nor when it is the body of an odd data chunk: libsndfile seeks past
    // the pad byte, beyond the end of what it is shown, before it looks for
    // further chunks.
    Bytes spelled = {'I', 'N', 'F', 'O', 16, 0, 0, 0};
    // 8 bytes of chunk header and 16 of info make 24. Three more bring it to 27, which is both a
    // whole number of 3-byte frames and odd, so Riff puts a pad byte after it.
    spelled.insert(spelled.end(), info.begin(), info.end());
    spelled.resize(27);  // 9 frames of 24 bits
    ASSERT_TRUE(Decode(Riff({Fmt(1, 1, 48000, 24), {"data", spelled}}), &r, &why)) << why;
    EXPECT_EQ(r.channels[0].size(), 9u);

    // The pad byte of an odd last chunk may be missing.
    Bytes odd = Riff({Fmt(1, 1, 48000, 16), {"data", Bytes(2, 0)}, {"junk", Bytes(1, 'j')}});
    odd.pop_back();
    // Keeps the RIFF size in step with the removed byte, or the file would be refused as
    // truncated. The size was 48, so the low byte goes to 47 with no borrow.
    odd[4] -= 1;
    EXPECT_TRUE(Decode(odd, &r, &why)) << why;
}

// A row fails in the one respect its label names and is otherwise well formed where it can be, so
// the reason found shows which check refused it.
TEST(Wave, WhatIsNotPlayedIsRefusedWithItsReason) {
    Response nan = MakeResponse(48000, 1, 8, 1);
    // This response is encoded as float 32, since an integer format has no way to hold a NaN.
    nan.channels[0][5] = std::nanf("");
    Response too_long = FlatResponse(8000, 1, kMaxResponseFrames + 1, 1.0f);
    Bytes pcm8 = Riff({Fmt(1, 2, 48000, 8), Data(8)});
    // Some sizes need working out. A RIFF size of 60 claims 68 bytes while the samples start at
    // offset 44, so 24 of the 100 data bytes are inside the claim. An extensible body cut to 30
    // bytes has the 16 plain ones but not the 24 that should follow.
    struct Case {
        const char* label;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {"empty", {}, "truncated: the member holds 0 bytes"},
        {"first half of a 4,096-frame stereo file",
         [] {
             // Cutting the finished file leaves its header as it was, still claiming the full
             // length.
             Bytes whole = EncodeWave(MakeResponse(48000, 2, 4096, 5), SampleFormat::kFloat32);
             whole.resize(whole.size() / 2);
             return whole;
         }(),
         "truncated: the header claims"},
        {"not RIFF", Bytes{'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not a RIFF WAVE"},
        {"RIFF of another form", Riff({Fmt(1, 1, 48000, 16), Data(2)}, {}, "AVI "), "not a RIFF WAVE"},
        {"RIFF size shorter than its own header", Riff({}, 2), "not a RIFF WAVE"},
        {"data chunk past the end", Riff({Fmt(1, 1, 48000, 16), {"data", Bytes(4, 0), 400}}), "truncated: the data chunk"},
        {"other chunk past the end", Riff({{"LIST", Bytes(4, 0), 400}, Fmt(1, 1, 48000, 16), Data(2)}),
         "a chunk runs past the end"},
        {"RIFF size cuts into data", Riff({Fmt(1, 1, 48000, 16), Data(100)}, 60), "truncated: the data chunk"},
        {"no fmt chunk", Riff({Data(4)}), "no fmt chunk"},
        {"no data chunk", Riff({Fmt(1, 1, 48000, 16)}), "no data chunk"},
        {"two fmt chunks", Riff({Fmt(1, 1, 48000, 16), Fmt(1, 1, 48000, 16), Data(2)}), "two fmt chunks"},
        {"two data chunks", Riff({Fmt(1, 1, 48000, 16), Data(2), Data(2)}), "two data chunks"},
        {"short fmt chunk", Riff({{"fmt ", Bytes(14, 1)}, Data(2)}), "shorter than 16 bytes"},
        {"no frames", Riff({Fmt(1, 2, 48000, 16), Data(0)}), "no frames"},
        {"part of a frame", Riff({Fmt(1, 2, 48000, 16), Data(6)}), "not a whole number of frames"},
        {"3 channels", Riff({Fmt(1, 3, 48000, 16), Data(6)}), "3 channels"},
        {"6 channels", Riff({Fmt(1, 6, 48000, 16), Data(12)}), "6 channels"},
        {"no channels", Riff({Fmt(1, 0, 48000, 16, 2), Data(2)}), "0 channels"},
        {"8-bit PCM", pcm8, "unsupported sample format"},
        {"64-bit float", Riff({Fmt(3, 1, 48000, 64), Data(8)}), "unsupported sample format"},
        {"16-bit float", Riff({Fmt(3, 1, 48000, 16), Data(2)}), "unsupported sample format"},
        {"A-law", Riff({Fmt(6, 1, 48000, 8), Data(2)}), "unsupported sample format"},
        {"ADPCM", Riff({Fmt(2, 1, 48000, 4, 256), Data(256)}), "unsupported sample format"},
        {"rate 0", Riff({Fmt(1, 1, 0, 16), Data(2)}), "sample rate 0 Hz"},
        {"rate 4 MHz", Riff({Fmt(1, 1, 4000000, 16), Data(2)}), "sample rate 4000000 Hz"},
        {"block alignment", Riff({Fmt(1, 2, 48000, 16, 3), Data(6)}), "block alignment 3"},
        {"extensible ADPCM", Riff({Extensible(2, 1, 16, 16), Data(2)}), "unsupported sample format"},
        {"extensible of a foreign kind",
         Riff({[] { Chunk c = Extensible(1, 1, 16, 16); c.body.back() ^= 1; return c; }(), Data(2)}), "sub-format"},
        {"extensible with 20 valid bits", Riff({Extensible(1, 1, 24, 20), Data(3)}), "20 valid bits"},
        {"extensible cut short", Riff({[] { Chunk c = Extensible(1, 1, 16, 16); c.body.resize(30); return c; }(), Data(2)}),
         "without its extension"},
        {"a sample that is not a number", EncodeWave(nan, SampleFormat::kFloat32), "not a finite number"},
        {"longer than the engine plays", EncodeWave(too_long, SampleFormat::kPcm16), "more than the 1048576 played"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Response r;
        std::string why;
        EXPECT_FALSE(Decode(c.bytes, &r, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

}  // namespace
}  // namespace zc::engine::test
