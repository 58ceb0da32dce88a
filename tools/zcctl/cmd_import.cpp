// SPDX-License-Identifier: MIT
// zcctl import: a package made from impulse-response files as users have
// them. The files are read by the engine's own decoder, so that anything
// imported is something the engine plays; each rate asked for gets its own
// entry, the files' own rates keeping their bytes, the others converted
// once here by the engine's own resampler rather than at every load.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>

#include "commands.h"
#include "dsp/resample.h"
#include "dsp/wave.h"
#include "errors.h"
#include "files.h"
#include "host/ascii.h"
#include "host/host.h"
#include "output.h"
#include "package_check.h"
#include "package_members.h"
#include "session.h"
#include "zip_writer.h"

namespace zcctl {

namespace {

using zc::engine::Response;

// What a rewritten package may hold in all, read into memory to be written
// out again.
constexpr size_t kMaxPackageBytes = size_t{512} << 20;

// Ends the import by throwing, so callers need no return after it. Those that find the command
// line at fault pass kExitUsage; unusable files mostly leave the default.
[[noreturn]] void Refuse(const std::string& why, int exit_code = kExitFailure) {
    throw Failure("import: " + why, exit_code);
}

// A response file as given, and what the engine makes of it.
struct Source {
    std::string path;   // as the user named it
    std::string bytes;  // the file's own WAVE bytes, or a pair combined
    Response response;
    bool combined = false;  // made of a left/right pair
};

// Returns the whole file, or refuses it. The size is tested twice: from stat, before memory is
// reserved, and again on what was read, since the file can grow in between.
std::string ReadResponseFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) Refuse("cannot read " + path + ": " + std::strerror(errno));
    // stat follows symbolic links, so a link to a regular file passes, while a directory or a pipe
    // is turned away before it is opened.
    if (!S_ISREG(st.st_mode)) Refuse(path + " is not a file");
    if (static_cast<uintmax_t>(st.st_size) > zc::engine::kMaxWaveBytes)
        Refuse(path + " is " + std::to_string(st.st_size) + " bytes; the engine reads responses of at most " +
               std::to_string(zc::engine::kMaxWaveBytes >> 20) + " MiB");
    std::ifstream in(path, std::ios::binary);
    if (!in) Refuse("cannot read " + path + ": " + std::strerror(errno));
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) Refuse("cannot read " + path);
    if (bytes.size() > zc::engine::kMaxWaveBytes) Refuse(path + " grew past what the engine reads while it was read");
    return bytes;
}

// Used on both ends of the import: on each file as read, and on each member about to be packed,
// where path is the member's name.
Response Decode(const std::string& path, const std::string& bytes) {
    Response response;
    std::string why;
    if (bytes.empty()) Refuse(path + " is empty, not a WAVE file");
    if (!zc::engine::DecodeWave(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &response, &why))
        Refuse(path + " is not a response the engine plays: " + why);
    return response;
}

Source ReadSource(const std::string& path) {
    Source s;
    s.path = path;
    s.bytes = ReadResponseFile(path);
    s.response = Decode(path, s.bytes);
    // Bytes after the RIFF chunk are not the file's; the member keeps the
    // file itself, sample for sample.
    size_t claimed = 0;
    std::string why;
    // Only ever shortens: a 1000-byte file whose header claims 960 is cut to 960. If the length
    // cannot be told, or the claim reaches past the end, the bytes stay as read; without the size
    // test, resize would pad them with zeros.
    if (zc::engine::ClaimedWaveLength(reinterpret_cast<const unsigned char*>(s.bytes.data()), s.bytes.size(), &claimed,
                                      &why) &&
        claimed < s.bytes.size())
        s.bytes.resize(claimed);
    return s;
}

// Copies byte for byte, zero bytes included, from the encoder's vector into the string form that
// Source and ZipMember hold.
std::string AsText(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Two mono files, one per side, as one stereo response; the shorter side is
// padded with silence. Stored as 32-bit float, which holds 16- and 24-bit
// samples exactly.
Source CombinePair(const std::string& left_path, const std::string& right_path) {
    // Both sides go through the same reading and decoding as single files, so the checks below
    // work on decoded responses.
    Source left = ReadSource(left_path), right = ReadSource(right_path);
    for (const Source* side : {&left, &right})
        if (side->response.channel_count() != 1)
            Refuse(side->path + " has " + std::to_string(side->response.channel_count()) +
                   " channels; --left and --right each take a mono file");
    // The sides are joined sample by sample, so different rates would play one of them at the
    // wrong speed. Neither side is resampled here.
    if (left.response.rate != right.response.rate)
        Refuse(left_path + " is at " + std::to_string(left.response.rate) + " Hz and " + right_path + " at " +
               std::to_string(right.response.rate) + " Hz; the two sides must share their rate");
    Source pair;
    pair.path = left_path + " and " + right_path;
    pair.combined = true;
    pair.response.rate = left.response.rate;
    pair.response.routing = zc::engine::Routing::kStereo;
    // With 4800 frames on the left and 4000 on the right, frames is 4800 and the right side gains
    // 800 zeros at its end. The left side becomes channel 0, the right channel 1.
    const size_t frames = std::max(left.response.frames(), right.response.frames());
    pair.response.channels = {left.response.channels[0], right.response.channels[0]};
    for (auto& channel : pair.response.channels) channel.resize(frames, 0.0f);
    // Encoded at once, so that from here on a pair has bytes and a response like a file that was
    // read, and RunImport needs no separate path for it.
    pair.bytes = AsText(zc::engine::EncodeWave(pair.response, zc::engine::SampleFormat::kFloat32));
    return pair;
}

// A text that a quoted description value can carry and that reads back
// whole: no double quote and no "#" (both end the value), no line end, zero
// byte or other control byte.
void CheckQuotable(const std::string& what, const std::string& text, size_t most) {
    // The text is later written between quotes with no escaping, so whatever passes here must be
    // harmless to the description as it stands. The limit counts bytes, so a letter outside ASCII
    // takes two or more of it.
    if (text.empty()) Refuse(what + " is empty", kExitUsage);
    if (text.size() > most)
        Refuse(what + " " + Quoted(text) + " has " + std::to_string(text.size()) + " bytes; at most " +
                   std::to_string(most) + " are kept",
               kExitUsage);
    // Read as unsigned, so that the bytes of UTF-8 letters, 0x80 and up, pass. As signed values
    // they would be negative and count as control characters. A tab is refused.
    for (unsigned char c : text) {
        if (c != '"' && c != '#' && c >= 0x20 && c != 0x7F) continue;
        const char* which = c == '"' ? "a double quote" : c == '#' ? "a \"#\"" : "a control character";
        Refuse(what + " " + Quoted(text) + " holds " + which + ", which a filter description cannot carry", kExitUsage);
    }
}

// Rates asked for, as "44100,48000".
std::vector<uint32_t> ParseRates(const std::string& text) {
    std::vector<uint32_t> rates;
    size_t at = 0;
    // Runs while at equals the size too, so an empty text or a trailing comma yields an empty item
    // that reaches the number check instead of being dropped. For "44100,48000" the commas are
    // found at 5 and, by the min, at the end, 11; at then becomes 12 and the loop stops.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const std::optional<int32_t> rate = ParseInt32(item);
        // Both bounds are accepted themselves. The sign is still there for this test; the cast to
        // unsigned comes only after it.
        if (!rate || *rate < static_cast<int32_t>(zc::engine::kMinRate) ||
            *rate > static_cast<int32_t>(zc::engine::kMaxRate))
            Refuse("--rates: " + Quoted(item) + " is not a sample rate from " + std::to_string(zc::engine::kMinRate) +
                       " to " + std::to_string(zc::engine::kMaxRate) + " Hz",
                   kExitUsage);
        // A rate named twice would give two entries alike in speaker, effect and rate.
        if (std::find(rates.begin(), rates.end(), static_cast<uint32_t>(*rate)) != rates.end())
            Refuse("--rates names " + item + " Hz twice", kExitUsage);
        rates.push_back(static_cast<uint32_t>(*rate));
        at = comma + 1;
    }
    return rates;
}

// The response a rate is made from: the one at that rate, else the lowest
// rate above it (converting down keeps all it has up to the new Nyquist),
// else the highest there is.
const Source& SourceFor(const std::vector<Source>& sources, uint32_t rate) {
    // Needs at least one source, since best is dereferenced at the end. The reference returned
    // points into sources, so the vector must not change while it is in use.
    const Source* best = nullptr;
    for (const Source& s : sources) {
        const uint32_t r = s.response.rate;
        if (r == rate) return s;
        if (!best) {
            best = &s;
            continue;
        }
        const uint32_t b = best->response.rate;
        // A rate above the target beats one below it; among those above the lowest wins, among
        // those below the highest. For 48000 from 44100, 96000 and 192000, best starts at 44100,
        // moves to 96000 and stays there, as 192000 is not lower.
        if ((r > rate && (b < rate || r < b)) || (r < rate && b < rate && r > b)) best = &s;
    }
    return *best;
}

// Makes a fresh random key in the braced, upper-case GUID form that heads an entry in the
// description. Uniqueness rests on the random bits alone; it is not compared with keys already in
// a package.
std::string NewFilterKey() {
    std::random_device random;
    unsigned char b[16];
    for (size_t i = 0; i < sizeof b; i += 4) {
        const uint32_t word = random();
        std::memcpy(b + i, &word, 4);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
    // Sets the top two bits to 10, the variant that goes with version 4: 0xFF becomes 0xBF. The
    // other six bits stay random.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char hex[] = "0123456789ABCDEF";
    std::string key = "{";
    for (size_t i = 0; i < sizeof b; ++i) {
        // The dashes fall before bytes 4, 6, 8 and 10, which groups the 32 digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) key += '-';
        key += hex[b[i] >> 4];
        key += hex[b[i] & 0xF];
    }
    return key + "}";
}

// A member name made of the filter's name: letters, digits, "-", "_" and
// "." kept, runs of anything else one "-".
std::string FileStem(const std::string& name) {
    std::string stem;
    // unsigned char matters for isalnum, which is undefined for negative values. "My Room (v1.2)"
    // becomes "My-Room-v1.2": the space and the parenthesis share one dash, and the dash left by
    // the closing parenthesis is trimmed.
    for (unsigned char c : name) {
        const bool keep = std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
        if (keep)
            stem += static_cast<char>(c);
        else if (!stem.empty() && stem.back() != '-')
            stem += '-';
    }
    while (!stem.empty() && (stem.back() == '-' || stem.back() == '.')) stem.pop_back();
    while (!stem.empty() && stem.front() == '.') stem.erase(stem.begin());
    // The limit is for the stem alone; the rate, a number against clashes and the extension are
    // added after it.
    if (stem.size() > 64) stem.resize(64);
    // A name with no character to keep, such as one made only of spaces, still needs a member
    // name.
    return stem.empty() ? "response" : stem;
}

// The file name without its folder and last extension.
std::string BaseName(const std::string& path) {
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole path is the
    // name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    const size_t dot = name.find_last_of('.');
    // Only the last extension goes: "room.48k.wav" gives "room.48k". A dot in first place is kept,
    // or ".wav" would leave an empty name.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// A value that has the right name but is not a four-byte DWORD is passed over and the search goes
// on. Nothing found is nullopt, which the --append check treats as no clash.
std::optional<uint32_t> NumberValue(const ModelKey& key, const char* name) {
    for (const ModelValue& v : key.values)
        if (zc::EqualFolded(v.name, name) && v.type == zc::kRegDword && v.data.size() == 4) {
            const std::optional<int32_t> n = DwordOf(v.data);
            if (n) return static_cast<uint32_t>(*n);
        }
    return std::nullopt;
}

// Like NumberValue for text: names are compared without regard to case, and the first string value
// of that name is returned.
std::optional<std::string> TextValue(const ModelKey& key, const char* name) {
    for (const ModelValue& v : key.values)
        if (zc::EqualFolded(v.name, name) && v.type == zc::kRegSz) return TextOf(v.data);
    return std::nullopt;
}

// Ties one rate to its key, its member and the response it came from, for the description and the
// closing report. source points into RunImport's sources, which must neither grow nor go away
// while entries are in use.
struct NewEntry {
    std::string key;
    uint32_t rate = 0;
    std::string member;
    const Source* source = nullptr;
    bool converted = false;
};

}  // namespace

// Checks the arguments, reads the responses, makes one entry for each rate, then builds the
// package in a temporary file and checks it before it takes the place of the output. Every refusal
// comes before Commit.
int RunImport(const Options& opts) {
    const std::string output = AbsolutePath(opts.output);
    const bool pair = !opts.left.empty() || !opts.right.empty();
    if (pair && (opts.left.empty() || opts.right.empty()))
        Refuse("--left and --right come together: one mono file for each side", kExitUsage);
    // Equal means either both forms were given or neither: pair true with files named, or pair
    // false with none. The message is chosen by pair.
    if (pair == !opts.responses.empty())
        Refuse(pair ? "give the responses either as files or as a --left/--right pair, not both"
                    : "no response given: name WAVE files, or a --left and a --right file",
               kExitUsage);
    CheckQuotable("the speaker model", opts.speaker, 63);
    // The package replaces OUTPUT: never one of the files it is made of.
    struct stat out {};
    // An output that does not exist yet cannot be one of the inputs, so a failed stat skips the
    // test. Comparing device and inode also finds the same file behind another spelling, a
    // symbolic link or a hard link, which comparing paths would miss.
    if (::stat(output.c_str(), &out) == 0) {
        std::vector<std::string> inputs = opts.responses;
        if (pair) inputs.insert(inputs.end(), {opts.left, opts.right});
        for (const std::string& input : inputs) {
            struct stat in {};
            if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
                Refuse(opts.output + " is also a response to import; name another package to write", kExitUsage);
        }
    }

    // Complete before the first entry is made and not changed afterwards; entries keep pointers
    // into it up to the final report.
    std::vector<Source> sources;
    if (pair) {
        sources.push_back(CombinePair(opts.left, opts.right));
    } else {
        for (const std::string& path : opts.responses) {
            Source s = ReadSource(path);
            for (const Source& other : sources)
                if (other.response.rate == s.response.rate)
                    Refuse(other.path + " and " + path + " are both at " + std::to_string(s.response.rate) +
                               " Hz; give one response per rate (the others are made from them)",
                           kExitUsage);
            sources.push_back(std::move(s));
        }
    }
    const std::string name = opts.filter_name.empty() ? BaseName(pair ? opts.left : opts.responses.front())
                                                      : opts.filter_name;
    // Tested after the default is chosen, because a name taken from a file can hold a quote or "#"
    // just as a given one can.
    CheckQuotable("the name", name, 255);

    std::vector<uint32_t> rates;
    if (opts.rates.empty()) {
        // Without --rates each response gives one entry at its own rate and nothing is converted.
        // No rate can repeat, since two files at the same rate were refused above.
        for (const Source& s : sources) rates.push_back(s.response.rate);
    } else {
        rates = ParseRates(opts.rates);
    }

    std::vector<ZipMember> existing;
    // Without --append, existing stays empty and an output already there is replaced as a whole.
    if (opts.append) {
        if (::access(output.c_str(), R_OK) != 0)
            Refuse("--append: cannot read " + output + ": " + std::strerror(errno));
        PackageCheck before = CheckPackage(output);
        // Tested before anything is added, so that a fault already in the package is reported as
        // such and not blamed on the new entries.
        if (!before.ok()) {
            PrintCheck(before, std::cerr);
            Refuse("--append: " + output + " does not pass zcctl check, so nothing is added to it");
        }
        for (const EntryCheck& e : before.entries) {
            const ModelKey& key = before.catalogue.keys()[e.key];
            const std::optional<uint32_t> cls = NumberValue(key, "FilterClass"), rate = NumberValue(key, "SampleRate"),
                                          effect = NumberValue(key, "EffectID");
            // An entry clashes only if class, effect, speaker and one of the wanted rates all
            // match. The same speaker and effect at 44100 does not stand in the way of adding
            // 48000. A missing value compares unequal, so such an entry is no clash.
            if (cls == 2u && effect == static_cast<uint32_t>(opts.effect) &&
                TextValue(key, "SpeakerModel") == opts.speaker && rate && std::find(rates.begin(), rates.end(), *rate) != rates.end())
                Refuse(output + " already has a filter for " + Quoted(opts.speaker) + ", effect " +
                       std::to_string(opts.effect) + ", at " + std::to_string(*rate) + " Hz (" + key.name +
                       "), which would always be chosen before the new one; import with another effect or speaker "
                       "model");
        }
        std::string why;
        // The members are taken over as bytes to be written again, with kMaxPackageBytes as the
        // limit on what is held in memory.
        std::optional<std::vector<ZipMember>> members = ReadPackageMembers(output, kMaxPackageBytes, &why);
        if (!members) Refuse("--append: " + why);
        existing = std::move(*members);
    }

    // Member names, unique without regard to case as the reader finds them.
    std::set<std::string> taken;
    for (const ZipMember& m : existing) taken.insert(zc::FoldUpper(m.name));
    // Returns a free name and takes it in the same step, so later calls see it. If
    // "room-48000.wav" is taken, in whatever case, the next is "room-48000-2.wav", then "-3".
    auto claim = [&](const std::string& stem, const std::string& extension) {
        std::string candidate = stem + extension;
        for (int n = 2; taken.count(zc::FoldUpper(candidate)); ++n)
            candidate = stem + "-" + std::to_string(n) + extension;
        taken.insert(zc::FoldUpper(candidate));
        return candidate;
    };
    const std::string stem = FileStem(name);

    std::vector<ZipMember> added;
    std::vector<NewEntry> entries;
    // Read once, so that all members added by one import carry the same time.
    const time_t now = std::time(nullptr);
    for (uint32_t rate : rates) {
        // One source can serve several rates: a 96000 Hz file with --rates 44100,48000 is
        // converted twice, each time from the original and not from the other result.
        const Source& source = SourceFor(sources, rate);
        NewEntry entry;
        entry.key = NewFilterKey();
        entry.rate = rate;
        entry.source = &source;
        entry.member = claim(stem + "-" + std::to_string(rate), ".wav");
        // Holds a copy of the source's bytes. When the rates agree that copy is packed as it is,
        // without being decoded and encoded again.
        ZipMember data{entry.member, source.bytes, now};
        if (source.response.rate != rate) {
            entry.converted = true;
            Response converted;
            std::string why;
            if (!zc::engine::Resample(source.response, rate, &converted, &why))
                Refuse("cannot make " + std::to_string(rate) + " Hz from " + source.path + ": " + why);
            // Replaces the copied bytes by the converted response as 32-bit float, whatever sample
            // format the source file had.
            data.bytes = AsText(zc::engine::EncodeWave(converted, zc::engine::SampleFormat::kFloat32));
        }
        // What the package delivers must decode as the engine decodes it.
        Decode(entry.member, data.bytes);
        added.push_back(std::move(data));
        entries.push_back(std::move(entry));
    }

    std::string files;
    for (const Source& s : sources) files += (files.empty() ? "" : ", ") + s.path.substr(s.path.find_last_of('/') + 1);
    std::string description = "# " + name + ": impulse response imported by zcctl import from " + files + "\n";
    // Each entry is its key on a line followed by its values. The speaker and the name go between
    // quotes unescaped, which CheckQuotable made possible; the member name holds no quote because
    // FileStem drops it.
    for (const NewEntry& e : entries) {
        description += "\n" + e.key + "\nFilterClass = 2\nSampleRate = " + std::to_string(e.rate) +
                       "\nSpeakerModel = \"" + opts.speaker + "\"\nEffectID = " + std::to_string(opts.effect) +
                       "\nModel = \"" + name + "\"\nFilePath = \"" + e.member + "\"\n";
    }
    // Claimed through the same set as the audio members, so a second import named "room" into one
    // package gets "room-2.zuf" beside the first description.
    const std::string description_member = claim(stem, ".zuf");

    std::vector<ZipMember> members = existing;
    // Only a package started from nothing gets a version member; one being added to keeps the
    // members it had, ahead of the new ones.
    if (members.empty()) members.push_back(ZipMember{"Version.txt", "1.0", now});
    members.push_back(ZipMember{description_member, description, now});
    for (ZipMember& m : added) members.push_back(std::move(m));

    // The package is built under a temporary path, so a refusal or an exception up to Commit
    // leaves an existing output as it was.
    ReplacementFile temporary(output);
    {
        // The inner block ends the writer's life before CheckPackage opens the same path, so the
        // check reads a finished archive.
        ZipWriter zip(temporary.path(), "import");
        for (const ZipMember& m : members) zip.Add(m);
        zip.Finish();
    }
    // The whole package is checked again, old members included, since the new entries must also
    // hold up beside those already there.
    PackageCheck check = CheckPackage(temporary.path());
    if (!check.ok()) {
        // The check ran on the temporary path; the report should name the file the user asked for.
        check.path = output;
        PrintCheck(check, std::cerr);
        Refuse(output + " not written: the package would not pass zcctl check");
    }
    temporary.Commit();

    // Reported only after Commit, so output on success always describes a package that is in
    // place.
    if (opts.json) {
        Json list = Json::array();
        for (const NewEntry& e : entries)
            list.push_back(Json{{"key", e.key},
                                {"rate", e.rate},
                                {"member", e.member},
                                {"source", e.source->path},
                                {"source_rate", e.source->response.rate},
                                {"resampled", e.converted}});
        PrintJson(Json{{"package", output},
                       {"description", description_member},
                       {"speaker", opts.speaker},
                       {"effect", opts.effect},
                       {"name", name},
                       {"entries", list}});
        return kExitOk;
    }
    std::cout << "wrote " << output << ": " << entries.size() << (entries.size() == 1 ? " entry" : " entries")
              << " for " << Quoted(opts.speaker) << ", effect " << opts.effect << ", named " << Quoted(name) << "\n";
    for (const NewEntry& e : entries) {
        std::cout << "  " << e.key << " " << e.rate << " Hz: " << e.member << ", ";
        // A converted entry names the rate it was made from; the others name only their file, or
        // the two files of a pair.
        if (e.converted)
            std::cout << "converted from " << e.source->path << " at " << e.source->response.rate << " Hz\n";
        else
            std::cout << (e.source->combined ? "combined from " : "from ") << e.source->path << "\n";
    }
    return kExitOk;
}

}  // namespace zcctl
