// SPDX-License-Identifier: MIT
// Writes the seed corpus of the fuzz targets into <out>/<target>/: the
// descriptions of the installer's test table, and packages built with the
// test package builder, well-formed and broken the ways the reader's tests
// break them.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/package_builder.h"

namespace {

using namespace std::string_literals;
using zc::test::Method;
using zc::test::PackageBuilder;
using zc::test::RawMember;

// The installer's test table: one description per case, as the tests feed it.
const std::vector<std::string>& Descriptions() {
    // The name is 1 + 128 + 1 + 128 + 1 = 259 bytes long, braces included, and its backslash
    // splits it into two key levels. The table pairs it with a name of 258 letters in braces, 260
    // bytes, so the seeds stand on both sides of that length.
    static const std::string k259 = "{" + std::string(128, 'a') + "\\" + std::string(128, 'b') + "}";
    // Order matters here: PackageSeeds picks texts 2 and 5 by index and otherwise takes every
    // fourth, so an insertion in the middle changes which texts go into packages. 4294967296 and
    // 4294967297 are 2^32 and 2^32 + 1, which would become 0 and 1 if cut to 32 bits. The text
    // with a zero byte needs its s suffix, or the string would end at "A=1". "{existing}" is the
    // entry the description target installs beforehand, so that text meets a key that is already
    // there.
    static const std::vector<std::string> texts = {
        "",
        "# x\n \t \r\n\n#{a}\n",
        "# remark\n{6F1D}\nFilterClass = 2\nSampleRate=48000\nSpeakerModel=\"HD 600\"\n"
        "EffectID = 0\nFilePath=\"f/room.bin\"\n",
        "{a}\rA=1\nB=2\r\nC=3",
        "\v{a}\f\n\tA\v=\f 7\t",
        "{a}\nA=1\n{b}\nB=\"x\"",
        "{a}\nN=12abc",
        "{a}\nN=-1",
        "{a}\nN=1\nM=4294967296",
        "{a}\nN=4294967297",
        "{a}\nN=0 #c",
        "{a}\nN=0#c",
        "{a}\nN=",
        "{a}\nS=\"ab c\" tail=1",
        "{a}\nS=\"ab c  \n",
        "{a}\nS=\"\"",
        "{a}\nS=\"a#b\"",
        "{a} X=1\nY=2",
        "{a b}\nY=2",
        "{a}\nV=1\nV=\"s\"",
        "{a}\nA=1\n{a}\nB=2",
        "{a}\nA=1\n{a}\nB=2\n{b}\nC=3",
        "{a}\nFilePath=3",
        "{a}\nfilepath=\"f.bin\"",
        "=1\n{a}\nA=1",
        "{a}\nA=1\n{b}\nB=1\n  : x\n{c}",
        "{a}\nA=1\n{b}\nB=1\nRate : 5",
        "{b}\nB=1\nRate",
        "A=1\n{a}\nB=1",
        "{a}\nA=1\n{b\nB=2\n{c}\nC=1",
        "{a}\n\x80junk=1\nA=1",
        "{a}\nA\xa0=1",
        "{a}\nA=1\0B=2"s,
        k259 + "\nA=1",
        "{z}\nZ=1\n{" + std::string(258, 'n') + "}\nA=1",
        "{a}\nA=1\n{b\\\\c}\nB=1",
        "{a}\nSampleRate=48000\n{b}\nSampleRate = 48000",
        "{existing}\nNew=2\nFilePath=\"new.bin\"",
        "{x\\..\\..\\..\\escaped}\nx';DROP/**/TABLE/**/keys;--=\"'); DELETE FROM values; --\"\n"
        "a\"b\\c/../d=7\n{..}\n..=\"..\\..\"\n{'OR'1'='1}\n%s%n=1\n",
    };
    return texts;
}

// These 76 bytes are the payload of most data members. The repeated run of digits gives deflate
// something to match, and the known length is what the false sizes further down are measured
// against.
const std::string kData = "filter data, not very long but long enough to deflate: 0123456789 0123456789";

// Passes the length on explicitly, so zero bytes inside the text and a leading zero flag byte
// reach the file.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    zc::fuzz::WriteFileBytes(path.string(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The description target reads its first byte as the overwrite flag.
void DescriptionSeeds(const std::filesystem::path& dir) {
    int n = 0;
    for (const std::string& text : Descriptions()) {
        // Text i becomes table-2i with the flag set and table-(2i+1) with it clear, so the third
        // text is in table-4 and table-5. The empty text still gives a file of one byte, the flag
        // alone.
        for (const char flag : {'\1', '\0'}) {
            WriteFile(dir / ("table-" + std::to_string(n++)), std::string(1, flag) + text);
        }
    }
}

// Changes the stated size and leaves the payload alone, so the two disagree. Like the helpers
// below it takes the member by value, so the caller's copy, such as the shared version member,
// stays intact.
RawMember Claiming(RawMember m, uint32_t size) {
    m.uncompressed_size = size;
    return m;
}

// Sets the method in the local header only, so it contradicts the member's own method field. Used
// with 0 on a deflated member, it makes one place say stored and the other deflated.
RawMember LocalMethod(RawMember m, uint16_t method) {
    m.local.method = method;
    return m;
}

// Bit 3 of the ZIP flags, value 8, says that the checksum and sizes are not known in the local
// header, which is why those three are zeroed there. The member's own fields keep the real values,
// and a reader has to take them from there.
RawMember Streamed(RawMember m) {
    m.flags = 8;
    m.local.crc = 0;
    m.local.compressed_size = 0;
    m.local.uncompressed_size = 0;
    return m;
}

// The compressed size is taken after the cut, so it agrees with the bytes present and the damage
// shows only when the data is inflated: the stream stops early while the uncompressed size still
// states the full length.
RawMember CutShort(RawMember m) {
    m.payload.resize(m.payload.size() / 2);
    m.compressed_size = static_cast<uint32_t>(m.payload.size());
    return m;
}

void PackageSeeds(const std::filesystem::path& dir) {
    int n = 0;
    // One counter runs across all kinds, so the numbers go on from valid-10 to version-11 instead
    // of starting again. Each call uses up a number, so it must be called once per file.
    auto next = [&](const char* kind) { return (dir / (std::string(kind) + "-" + std::to_string(n++))).string(); };
    // Turns a package that was not written into an exception, which main reports and answers with
    // exit code 1, so that a corpus with gaps does not pass for a complete one.
    auto keep = [&](const std::string& path) {
        // The builder writes files; the corpus keeps them under its own names.
        if (!std::filesystem::exists(path)) throw std::runtime_error("builder wrote nothing: " + path);
    };

    // Valid packages whose descriptions are the installer's test table.
    for (size_t i = 0; i < Descriptions().size(); i += 4) {
        // Indices 0, 4, 8 and so on up to 36 give ten packages out of the 39 texts.
        const std::string text = Descriptions()[i];
        keep(zc::test::WriteValidPackage(next("valid"), {{"f.zuf", text, Method::Deflated}},
                                         {{"f/room.bin", kData, Method::Stored}}));
    }
    // Text 2 names "f/room.bin" as its FilePath and the package holds that very member, so
    // description and data belong together here. Neither text 2 nor text 5 is reached by the steps
    // of four above.
    keep(zc::test::WriteValidPackage(
        next("valid"), {{"a.zuf", Descriptions()[2], Method::Stored}, {"b.ZUF.txt", Descriptions()[5]}},
        {{"f/room.bin", kData}, {"sub/F.BIN", std::string(3000, 'x')}}));

    // Version members of every content the tests try.
    for (const std::string& version : {"1.0"s, "1.0\0abc"s, "1.0\n"s, "2.0"s, ""s, " 1.0"s, "\0" "1.0"s}) {
        // Seven contents in two methods give fourteen packages. The last content is spelled as two
        // adjacent literals because "\01" in one piece would be read as a single octal escape, not
        // as a zero byte followed by the digit 1.
        for (const Method method : {Method::Stored, Method::Deflated})
            keep(PackageBuilder().Add("Version.txt", version, method).Add("d.bin", kData, method).Write(next("version")));
    }
    // The first Version.txt lies in a folder and the second at the top level in capitals, so a
    // reader has to tell a path from a bare name and ignore case.
    keep(PackageBuilder().Add("pkg/Version.txt", "1.0").Add("VERSION.TXT", "1.0").Write(next("names")));
    // Both names are equal without regard to case but their contents differ, so the outcome
    // depends on which of the two is taken.
    keep(PackageBuilder().Add("Version.txt", "2.0").Add("VERSION.TXT", "1.0").Write(next("names")));
    keep(PackageBuilder().AddVersion().AddDirectory("dir").Add("dir/d.bin", "").Write(next("names")));
    keep(PackageBuilder().Write(next("empty")));

    // Broken archives written byte by byte.
    const RawMember version = zc::test::RawStored("Version.txt", "1.0");
    // The first two archives are well-formed and serve as the pattern the others depart from.
    // Methods 12 and 9 are neither stored (0) nor deflated (8). The claimed sizes sit near limits:
    // 4 is one more than the three bytes of "1.0", 1000 is far above the 76 bytes present, and
    // 0xFFFFFFFF plus one is 0 in 32 bits. The last list has no members at all.
    const std::vector<std::vector<RawMember>> broken = {
        {version, zc::test::RawStored("d.bin", kData)},
        {version, zc::test::RawDeflated("d.bin", kData)},
        {version, Streamed(zc::test::RawDeflated("d.bin", kData))},
        {version, zc::test::RawWithMethod("d.bin", kData, 12)},
        {version, zc::test::RawWithMethod("d.bin", kData, 9)},
        {version, Claiming(zc::test::RawStored("d.bin", kData), 1000)},
        {version, Claiming(zc::test::RawDeflated("d.bin", kData), 0xFFFFFFF0)},
        {version, CutShort(zc::test::RawDeflated("d.bin", std::string(5000, 'z') + kData))},
        {version, LocalMethod(zc::test::RawDeflated("d.bin", kData), 0)},
        {Claiming(version, 0xFFFFFFFF), zc::test::RawStored("d.bin", kData)},
        {Claiming(version, 4)},
        {CutShort(zc::test::RawDeflated("Version.txt", "1.0"))},
        {zc::test::RawWithMethod("Version.txt", "1.0", 12)},
        {},
    };
    for (const std::vector<RawMember>& members : broken) keep(zc::test::WriteRawArchive(next("raw"), members));

    // The archive states five entries and holds two, so a reader that trusts the count runs past
    // the last one.
    zc::test::RawOptions wrong_count;
    wrong_count.entry_count = 5;
    keep(zc::test::WriteRawArchive(next("raw"), {version, zc::test::RawStored("d.bin", kData)}, wrong_count));
    zc::test::RawOptions truncated;
    // Sixty bytes are fewer than the data of d.bin alone, so the central directory, which ZIP puts
    // after the members, is lost.
    truncated.truncate_to = 60;
    keep(zc::test::WriteRawArchive(next("raw"), {version, zc::test::RawStored("d.bin", kData)}, truncated));
}

// The files an engine and the sink write, as they write them, and a few
// near misses; the first byte picks the reader (0 engine, 1 sink).
void RuntimeFileSeeds(const std::filesystem::path& dir) {
    // The delimiter j is needed: the text contains a closing parenthesis right before a quote,
    // after "2048 frames", which would end a plain raw string.
    const std::string engine = R"j({"pid": 4242, "instance": 0, "host": "zurocontrol-sink", "rate": 48000,
 "block": 1024, "cycle": 256, "latency": 0, "enabled": true,
 "playing": {"kind": "installed", "what": "installed filter (48000 Hz, true stereo, 2048 frames)",
  "speaker": "HD 600", "effect": 1},
 "refusal": {"reason": "a WAVE file of 3 channels", "at": 1799000000},
 "late_cycles": 0, "nonfinite_blocks": 0, "updated": 1799000000})j";
    // Differs from the first report in shape, not only in values: "playing" carries a handle in
    // place of the descriptive fields, "refusal" is null instead of an object, and "host" and
    // "enabled" are left out.
    const std::string builtin = R"j({"pid": 4242, "instance": 0, "rate": 44100, "block": 512, "cycle": 512,
 "latency": 0, "playing": {"kind": "built-in", "handle": 5}, "refusal": null, "late_cycles": 7,
 "nonfinite_blocks": 1, "updated": 0})j";
    const std::string sink = R"j({"pid": 4242, "sink": {"exists": true, "id": 31, "state": "running"},
 "output": {"name": "headphones", "description": "Headphones"}, "default_device": "headphones",
 "devices": [{"name": "headphones", "description": "Headphones"}, {"name": "speakers"}],
 "streams": [{"id": 40, "name": "firefox", "application": "Firefox"}], "moved": [40]})j";
    // The selector is built as a string of one character because a literal "\0" converted to
    // std::string would be empty, and the JSON's own first byte would then pick the reader.
    const std::pair<const char*, std::string> seeds[] = {
        {"engine", std::string(1, '\0') + engine},
        {"engine-builtin", std::string(1, '\0') + builtin},
        {"engine-cut", std::string(1, '\0') + engine.substr(0, engine.size() / 2)},
        {"sink", std::string(1, '\1') + sink},
        {"sink-absent", std::string(1, '\1') + R"j({"pid": 4242, "sink": {"exists": false}})j"},
    };
    for (const auto& [name, bytes] : seeds)
        zc::fuzz::WriteFileBytes((dir / name).string(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Sessions of the sink's graph, as a daemon with a session manager and as
// one without announce them, and near misses (see sink_graph_fuzz.cpp).
void SinkGraphSeeds(const std::filesystem::path& dir) {
    // Nodes 2 and 3 are tied together by client 70, the number on the C line, and by the link
    // group filter-chain-7. The M line for 40 comes before any node 40 exists, since that node is
    // announced only in the play part, so metadata arrives ahead of its object.
    const std::string start =
        "G|1|Metadata|metadata.name=default\n"
        "M|0|default.configured.audio.sink|Spa:String:JSON|{\"name\": \"headphones\"}\n"
        "M|40|target.object|Spa:Id|5\n"
        "D\n"
        "C|70\n"
        "G|2|Node|node.name=effect_input.zurocontrol|media.class=Audio/Sink|client.id=70|object.serial=1002\n"
        "I|2|12|3|node.name=effect_input.zurocontrol|media.class=Audio/Sink|node.link-group=filter-chain-7\n"
        "G|3|Node|node.name=effect_output.zurocontrol|media.class=Stream/Output/Audio|client.id=70\n"
        "I|3|12|3|node.name=effect_output.zurocontrol|media.class=Stream/Output/Audio|"
        "node.link-group=filter-chain-7|node.passive=true\n"
        "G|4|Node|node.name=headphones|media.class=Audio/Sink\n"
        "I|4|12|2|node.name=headphones|media.class=Audio/Sink|node.description=Headphones\n"
        "G|5|Node|node.name=speakers|media.class=Audio/Sink\n"
        "I|5|12|2|node.name=speakers|media.class=Audio/Sink|node.description=Speakers\n";
    // Relies on the ids of the start part. Node 3 is linked to both 4 and 5, then link 50 is
    // removed, which leaves it linked to 5 alone, while stream 41 stays linked to the sink's node
    // 2.
    const std::string play =
        "G|40|Node|node.name=firefox|media.class=Stream/Output/Audio\n"
        "I|40|12|4|node.name=firefox|media.class=Stream/Output/Audio|application.name=Firefox\n"
        "G|41|Node|node.name=mpv|media.class=Stream/Output/Audio\n"
        "I|41|12|4|node.name=mpv|media.class=Stream/Output/Audio|application.name=mpv\n"
        "M|41|target.object|Spa:String|effect_input.zurocontrol\n"
        "G|50|Link|link.output.node=3|link.input.node=4|link.output.port=10|link.input.port=20\n"
        "G|51|Link|link.output.node=41|link.input.node=2\n"
        "G|52|Link|link.output.node=3|link.input.node=5\n"
        "R|50\n"
        "I|2|4|4\n";
    // In the hostile session 4294967300 is 2^32 + 4, which would pass for node 4 if cut to 32
    // bits. The impostors session cuts pieces out of the two parts by searching for "M|" and
    // "G|2|", so those markers must remain the first of their kind there. At its end node 7
    // reaches the speakers only by way of 60 and 61, which no link joins, just their common group
    // eq.
    const std::pair<const char*, std::string> seeds[] = {
        {"session", start + play + "X\n"},
        {"session-removed", start + play + "R|1\nR|2\nR|52\nX\n"},
        {"before-the-sink", "G|40|Node|media.class=Stream/Output/Audio\nI|40|8|0|media.class=Stream/Output/Audio\n" +
                                start + "M|~|~|~|~\nM|0|~\nX\n"},
        {"hostile", start + "G|60|Node|~=x|node.name\nI|60|4294967295|99|~|media.class=~\n"
                            "G|61|Link|link.output.node=3abc|link.input.node=-4\n"
                            "G|62|Link|link.output.node=3|link.input.node=4294967300\n"
                            "M|0|default.configured.audio.sink|~|[[[[[[[[\nG|63|~\nR|999\n"},
        // Another client's nodes of the sink's names, before and after its
        // own, one of them going; the sink re-bound; an equaliser between
        // the output and the speakers.
        {"impostors", "G|1|Metadata|metadata.name=default\nD\nC|70\n"
                      "G|20|Node|node.name=effect_input.zurocontrol|media.class=Audio/Sink|client.id=71|object.serial=900\n"
                      "I|20|12|3|node.name=effect_input.zurocontrol|media.class=Audio/Sink\n" +
                          play.substr(0, play.find("M|")) + start.substr(start.find("G|2|")) +
                          "G|21|Node|node.name=effect_output.zurocontrol|media.class=Stream/Output/Audio|client.id=71\n"
                          "I|21|12|3|node.name=effect_output.zurocontrol|media.class=Stream/Output/Audio\n"
                          "G|53|Link|link.output.node=21|link.input.node=5\nR|20\n"
                          "M|40|target.object|Spa:Id|1002\nR|2\nR|3\n"
                          "G|6|Node|node.name=effect_input.zurocontrol|media.class=Audio/Sink|client.id=70|object.serial=1006\n"
                          "I|6|12|3|node.name=effect_input.zurocontrol|media.class=Audio/Sink|node.link-group=fc-8\n"
                          "G|7|Node|node.name=effect_output.zurocontrol|client.id=70\n"
                          "I|7|12|3|node.name=effect_output.zurocontrol|media.class=Stream/Output/Audio|node.link-group=fc-8\n"
                          "G|60|Node|node.name=eq_in|client.id=80\nI|60|12|3|media.class=Audio/Sink|node.link-group=eq\n"
                          "G|61|Node|node.name=eq_out|client.id=80\nI|61|12|3|media.class=Stream/Output/Audio|node.link-group=eq\n"
                          "G|54|Link|link.output.node=7|link.input.node=60\nG|55|Link|link.output.node=61|link.input.node=5\nX\n"},
    };
    for (const auto& [name, text] : seeds)
        zc::fuzz::WriteFileBytes((dir / name).string(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path out = argv[1];
        // The directories must exist before any seed is written, because opening a file for
        // writing does not create its folder. Existing ones are accepted, so a second run
        // overwrites files of the same name and leaves others in place.
        std::filesystem::create_directories(out / "description");
        std::filesystem::create_directories(out / "package_reader");
        std::filesystem::create_directories(out / "package_members");
        std::filesystem::create_directories(out / "runtime_files");
        std::filesystem::create_directories(out / "sink_graph");
        DescriptionSeeds(out / "description");
        PackageSeeds(out / "package_reader");
        // import --append reads the same packages.
        PackageSeeds(out / "package_members");
        RuntimeFileSeeds(out / "runtime_files");
        SinkGraphSeeds(out / "sink_graph");
    } catch (const std::exception& e) {
        // Exceptions from the file system or from a package that was not written end here with
        // exit code 1, apart from 2 for wrong usage. A failure inside WriteFileBytes does not get
        // here, since that function aborts the process.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
