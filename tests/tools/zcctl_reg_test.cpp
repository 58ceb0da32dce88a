// SPDX-License-Identifier: MIT
// zcctl reg works on the store itself: what it writes the store holds, what
// the store holds it shows, in the store's order.
#include <sys/stat.h>

#include "zcctl_fixture.h"

namespace zc::test {
namespace {

using nlohmann::json;

// Checks reg query, set and delete against the store as the test process itself sees it. Values
// are planted with PutValue and CreateKey before a query, and read back with GetValue, ValueNames
// and KeyExists after a set or delete, so an error shared by the tool's reading and writing cannot
// cancel out. Within a test the commands build on each other through the store. Bad arguments are
// expected to exit with 2, and what the store itself refuses with 1 and the store's error name on
// stderr.
class ZcctlReg : public ZcctlTest {};

TEST_F(ZcctlReg, QueryJsonListsSubkeysInStoreOrderAndValuesInCreationOrder) {
    // Created in an order that differs from both listings; the registry folds
    // names to upper case to order them, so "_" sorts after the letters.
    CreateKey(RootCurrentUser(), "T\\zeta");
    // Folded to upper case the second letters decide: B is 0x42, L is 0x4C and the underscore
    // 0x5F, giving ab, Alpha, a_b. Folding to lower case would put a_b first, since b is 0x62.
    CreateKey(RootCurrentUser(), "T\\Alpha");
    CreateKey(RootCurrentUser(), "T\\a_b");
    CreateKey(RootCurrentUser(), "T\\ab");
    // The number is stored low byte first, so -2 reads fe ff ff ff. The text "x y" has three
    // characters and a terminating zero, hence size 4. Type 7 is given as raw bytes and must come
    // back untouched.
    PutValue(RootCurrentUser(), "T", "Zed", Dword(-2));
    PutValue(RootCurrentUser(), "T", "alpha", Sz("x y"));
    PutValue(RootCurrentUser(), "T", "Raw", RawValue{7, {0xde, 0xad}});

    const ProcessResult r = Zcctl({"reg", "query", "user", "T", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    const json j = JsonOf(r);
    EXPECT_EQ(j, json::parse(R"({
        "subkeys": ["ab", "Alpha", "a_b", "zeta"],
        "values": [
            {"name": "Zed", "type": 4, "size": 4, "hex": "feffffff"},
            {"name": "alpha", "type": 1, "size": 4, "hex": "78207900"},
            {"name": "Raw", "type": 7, "size": 2, "hex": "dead"}
        ]})"));
    // Exactly the store's own enumeration, whatever its order rule.
    EXPECT_EQ(j["subkeys"].get<std::vector<std::string>>(), SubkeyNames(RootCurrentUser(), "T"));
    // JSON arrays keep their order through parsing, so the names can be compared with the store's
    // own enumeration by position.
    std::vector<std::string> names;
    for (const json& v : j["values"]) names.push_back(v["name"]);
    EXPECT_EQ(names, ValueNames(RootCurrentUser(), "T"));
}

TEST_F(ZcctlReg, QueryShowsAnUnnamedValueWithNoBytes) {
    // An empty name and empty data are both legal in the store. JSON must keep the name empty,
    // while the text form puts words in both places so that the line stays readable.
    PutValue(RootCurrentUser(), "T", "", RawValue{0, {}});
    ProcessResult r = Zcctl({"reg", "query", "user", "T", "--json"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(JsonOf(r), json::parse(R"({"subkeys": [], "values": [{"name": "", "type": 0, "size": 0, "hex": ""}]})"));
    r = Zcctl({"reg", "query", "user", "T"});
    EXPECT_EQ(r.out, "HKEY_CURRENT_USER\\T\n    (default)  REG_NONE  (no bytes)\n");
}

TEST_F(ZcctlReg, QueryOfAMissingKeyFailsWithTheStoreError) {
    // A failure must leave stdout empty even with --json, so that a script does not parse half a
    // document. The error goes to stderr.
    const ProcessResult r = Zcctl({"reg", "query", "machine", "No\\Such\\Key", "--json"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_EQ(r.out, "") << "no JSON for a missing key";
    EXPECT_NE(r.err.find("HKEY_LOCAL_MACHINE\\No\\Such\\Key: ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << r.err;
}

TEST_F(ZcctlReg, QueryTextShowsValuesAndSubkeysAndRecursesOnRequest) {
    PutValue(RootLocalMachine(), "S\\A", "N", Dword(48000));
    PutValue(RootLocalMachine(), "S\\A\\B", "T", Sz("HD 600"));
    // Without -r the subkey B appears as a bare path after the values, and its own value T stays
    // out of the output.
    ProcessResult r = Zcctl({"reg", "query", "machine", "S\\A"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(r.out, "HKEY_LOCAL_MACHINE\\S\\A\n    N  REG_DWORD  48000\nHKEY_LOCAL_MACHINE\\S\\A\\B\n");
    // With -r each key gets its own block, parent before child, with a blank line between blocks.
    // S has no values and still gets its heading.
    r = Zcctl({"reg", "query", "machine", "S", "-r"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(r.out,
              "HKEY_LOCAL_MACHINE\\S\n\nHKEY_LOCAL_MACHINE\\S\\A\n    N  REG_DWORD  48000\n\n"
              "HKEY_LOCAL_MACHINE\\S\\A\\B\n    T  REG_SZ  \"HD 600\"\n");
}

struct SetCase {
    std::vector<std::string> args;  // after "reg set user K V"
    RawValue stored;
};

TEST_F(ZcctlReg, SetWritesExactlyTheBytesAsked) {
    // With --data the tool encodes: 48000 is 0xBB80 and is stored as 80 bb 00 00, and text gains a
    // terminating zero, so empty text is one byte. With --hex the bytes are taken as they are,
    // without padding or terminator, so a dword may end up two bytes long. Spaces, colons and
    // either letter case are accepted between and in the digits.
    const SetCase cases[] = {
        {{"--type", "dword", "--data", "48000"}, RawValue{4, {0x80, 0xbb, 0, 0}}},
        {{"--type", "dword", "--data", "-1"}, RawValue{4, {0xff, 0xff, 0xff, 0xff}}},
        {{"--type", "dword", "--data", "-2147483648"}, RawValue{4, {0, 0, 0, 0x80}}},
        {{"--type", "sz", "--data", "HD 600"}, RawValue{1, {'H', 'D', ' ', '6', '0', '0', 0}}},
        {{"--type", "sz", "--data", ""}, RawValue{1, {0}}},
        {{"--type", "sz", "--hex", "41 00 42"}, RawValue{1, {'A', 0, 'B'}}},
        {{"--type", "dword", "--hex", "0102"}, RawValue{4, {1, 2}}},
        {{"--type", "7", "--hex", "de:ad:BE:EF"}, RawValue{7, {0xde, 0xad, 0xbe, 0xef}}},
        {{"--type", "4294967295", "--hex", ""}, RawValue{0xFFFFFFFFu, {}}},
        {{"--type", "4", "--data", "7"}, RawValue{4, {7, 0, 0, 0}}},
    };
    for (const SetCase& c : cases) {
        // The first case has to create all three levels of the key. Later ones overwrite the same
        // value, so the old type and length must be replaced as well.
        std::vector<std::string> args{"reg", "set", "user", "New\\Deep\\Key", "V"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = Zcctl(args);
        // Indexes 5 to 8 are the four option words, so every case in the table needs exactly four.
        SCOPED_TRACE(args[5] + " " + args[6] + " " + args[7] + " " + args[8]);
        ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
        EXPECT_EQ(GetValue(RootCurrentUser(), "New\\Deep\\Key", "V"), c.stored);
    }
}

TEST_F(ZcctlReg, SetRefusesDataThatDoesNotFitTheType) {
    // Several cases sit one past a limit: 2147483648 is above the largest signed 32-bit number,
    // 4294967296 above the largest type number, and "4" is half a hex byte. The last two give both
    // sources of data and none.
    const std::vector<std::vector<std::string>> refused = {
        {"--type", "dword", "--data", "2147483648"},
        {"--type", "dword", "--data", "12abc"},
        {"--type", "dword", "--data", ""},
        {"--type", "7", "--data", "text"},
        {"--type", "sz", "--hex", "4"},
        {"--type", "sz", "--hex", "zz"},
        {"--type", "qword", "--data", "1"},
        {"--type", "4294967296", "--hex", "00"},
        {"--type", "sz", "--data", "a", "--hex", "00"},
        {"--type", "sz"},
    };
    for (const auto& extra : refused) {
        std::vector<std::string> args{"reg", "set", "user", "K", "V"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = Zcctl(args);
        EXPECT_EQ(r.exit_code, kExitUsage) << Show(r);
        EXPECT_NE(r.err, "");
    }
    // One look after the loop covers every case, because any write would have created K.
    EXPECT_FALSE(KeyExists(RootCurrentUser(), "K")) << "nothing refused is written";
}

TEST_F(ZcctlReg, DeleteRemovesAValueOrALeafKeyAndRefusesAKeyWithSubkeys) {
    // Two values are planted so that deleting V can be told apart from emptying the key.
    PutValue(RootCurrentUser(), "D\\Leaf", "V", Dword(1));
    PutValue(RootCurrentUser(), "D\\Leaf", "W", Dword(2));

    ProcessResult r = Zcctl({"reg", "delete", "user", "D\\Leaf", "V"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(ValueNames(RootCurrentUser(), "D\\Leaf"), std::vector<std::string>{"W"});

    // Deleting what is already gone is a failure, so a mistyped name does not pass as success.
    r = Zcctl({"reg", "delete", "user", "D\\Leaf", "V"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("has no value \"V\""), std::string::npos) << r.err;

    // D has no values of its own, so the subkey is the reason for the refusal. Nothing below it
    // may be touched.
    r = Zcctl({"reg", "delete", "user", "D"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("has 1 subkey(s)"), std::string::npos) << r.err;
    EXPECT_TRUE(KeyExists(RootCurrentUser(), "D\\Leaf"));

    // The key still holds W at this point. Values do not block the removal of a key, only subkeys
    // do, and the parent D must survive.
    r = Zcctl({"reg", "delete", "user", "D\\Leaf"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_FALSE(KeyExists(RootCurrentUser(), "D\\Leaf"));
    EXPECT_TRUE(KeyExists(RootCurrentUser(), "D"));

    r = Zcctl({"reg", "delete", "user", "D\\Leaf"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << r.err;
}

TEST_F(ZcctlReg, KeyPathsAreNamesNotFilePaths) {
    // "." and ".." are plain names; an empty component is refused.
    ProcessResult r = Zcctl({"reg", "set", "user", "P\\..\\.", "V", "--type", "dword", "--data", "1"});
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    // Read as a file path, P\..\. would collapse to the current directory. Here it is three nested
    // keys.
    EXPECT_TRUE(KeyExists(RootCurrentUser(), "P\\..\\."));
    // The doubled backslash leaves an empty name between P and Q. The store refuses it, so the
    // exit code is 1 and not the 2 of a usage error.
    r = Zcctl({"reg", "set", "user", "P\\\\Q", "V", "--type", "dword", "--data", "1"});
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("ERROR_INVALID_PARAMETER (87)"), std::string::npos) << r.err;
}

TEST_F(ZcctlReg, NeverStartsTheLibrary) {
    // A start would create the selection key and its defaults.
    ASSERT_EQ(Zcctl({"reg", "query", "user", ""}).exit_code, kExitOk);
    ASSERT_EQ(Zcctl({"reg", "set", "user", "X", "V", "--type", "sz", "--data", "v"}).exit_code, kExitOk);
    EXPECT_FALSE(KeyExists(RootCurrentUser(), kSelectionPath));
    EXPECT_FALSE(KeyExists(RootLocalMachine(), kCataloguePath));
}

// A user who may not write the machine store is refused, as on Windows.
TEST_F(ZcctlReg, WritingTheMachineRootWithoutPermissionIsAccessDenied) {
    // The value is planted by the test process before the modes change, so there is something to
    // refuse a change to and to read afterwards.
    PutValue(RootLocalMachine(), "M", "V", Dword(1));
    RunOptions options;
    // Root is not held back by file modes, so under root the child has to run as another user. Any
    // other user can simply take the write permission from the file.
    if (geteuid() == 0) {
        // The store directory must be reachable by that user, the database
        // readable but not writable.
        ASSERT_EQ(chmod(store_.dir().c_str(), 0755), 0);
        ASSERT_EQ(chmod((store_.dir() + "/machine.db").c_str(), 0644), 0);
        options.uid = 65534;
        // Zcctl fills in the work directory when cwd is empty, and nothing here opens that
        // directory to the other user.
        options.cwd = "/";
    } else {
        ASSERT_EQ(chmod((store_.dir() + "/machine.db").c_str(), 0444), 0);
    }
    ProcessResult r = Zcctl({"reg", "set", "machine", "M", "V", "--type", "dword", "--data", "2"}, options);
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("ERROR_ACCESS_DENIED (5)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("machine store can be written only by its owner"), std::string::npos) << r.err;
    // A delete is a write too and must be refused in the same way as the set.
    r = Zcctl({"reg", "delete", "machine", "M", "V"}, options);
    EXPECT_EQ(r.exit_code, kExitFailure) << Show(r);
    EXPECT_NE(r.err.find("ERROR_ACCESS_DENIED (5)"), std::string::npos) << r.err;

    // Reading stays allowed.
    r = Zcctl({"reg", "query", "machine", "M", "--json"}, options);
    ASSERT_EQ(r.exit_code, kExitOk) << Show(r);
    EXPECT_EQ(JsonOf(r)["values"][0]["hex"], "01000000");
    // The value is still 1, neither overwritten with 2 nor deleted, so both refusals left the
    // store as it was.
    EXPECT_EQ(GetValue(RootLocalMachine(), "M", "V"), Dword(1));
}

}  // namespace
}  // namespace zc::test
