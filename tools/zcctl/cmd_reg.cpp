// SPDX-License-Identifier: MIT
// zcctl reg: the registry store itself. Never starts the library, since a
// start scans and audits, which would change what is being looked at.
#include <iostream>

#include "commands.h"
#include "errors.h"
#include "output.h"
#include "store.h"

namespace zcctl {

namespace {

// Lists, writes and deletes keys and values straight in the registry store through zc::host().
// Each command resolves the root name, opens or creates the key into a local RegKey, does its work
// and returns kExitOk. A store error code becomes a Failure in FailStore, with the key spelled by
// FullName as in normal output. Set converts its data before it touches the store, and delete
// looks for subkeys before it removes a key, so bad input leaves the store as it was.
std::string FullName(zc::HKey root, const std::string& path) {
    return path.empty() ? RootDisplayName(root) : std::string(RootDisplayName(root)) + "\\" + path;
}

// Failure for a store error on root\path, with a hint for the one refusal a
// user can do something about.
[[noreturn]] void FailStore(const std::string& verb, zc::HKey root, const std::string& path, int32_t rc) {
    std::string message = "reg " + verb + ": " + FullName(root, path) + ": " + DescribeHostError(rc);
    // Both tests are needed: the hint speaks of the machine store, so a denial under another root
    // gets only the plain message.
    if (rc == zc::kErrorAccessDenied && root == zc::RootLocalMachine())
        message +=
            "; the machine store can be written only by its owner (normally root): run as that user, "
            "or set ZC_REGISTRY_DIR to a store of your own";
    throw Failure(message);
}

// Prints one key as its full name, a table of values and its subkeys. With recursive set, each
// subkey gets such a block of its own, parents before children; first is true only for the
// outermost call and suppresses the blank line between blocks.
void PrintKey(zc::HKey root, const std::string& path, zc::HKey key, bool recursive, bool first) {
    const std::string name = FullName(root, path);
    // Values and subkeys are both read before anything is printed, so a key that cannot be read
    // leaves no half block behind. Blocks of earlier keys are already out by then.
    std::vector<RegValue> values = Values(key, "reg query: " + name);
    std::vector<std::string> subkeys = Subkeys(key, "reg query: " + name);

    if (!first) std::cout << "\n";
    std::cout << name << "\n";
    Table table;
    for (const RegValue& v : values)
        table.Add({"  ", v.name.empty() ? "(default)" : v.name, TypeName(v.type), ShowValue(v)});
    table.Print(std::cout);
    if (!recursive) {
        for (const std::string& sub : subkeys) std::cout << FullName(root, path.empty() ? sub : path + "\\" + sub) << "\n";
        return;
    }
    // The child is opened relative to its parent's handle, while child_path serves only for
    // display and errors. Under path "A", subkey "B" becomes "A\B"; under a root it is just "B",
    // without a leading backslash. A child that cannot be opened ends the whole listing.
    for (const std::string& sub : subkeys) {
        zc::RegKey child;
        int32_t rc = zc::host().RegOpenKeyEx(key, sub.c_str(), 0, zc::kKeyRead, child.out());
        const std::string child_path = path.empty() ? sub : path + "\\" + sub;
        if (rc != zc::kErrorSuccess) FailStore("query", root, child_path, rc);
        PrintKey(root, child_path, child.get(), true, false);
    }
}

}  // namespace

int RunRegQuery(const Options& opts) {
    zc::HKey root = RootByName(opts.root);
    zc::RegKey key;
    int32_t rc = OpenKey(root, opts.key, zc::kKeyRead, key);
    if (rc != zc::kErrorSuccess) FailStore("query", root, opts.key, rc);

    if (!opts.json) {
        PrintKey(root, opts.key, key.get(), opts.recursive, true);
        return kExitOk;
    }
    Json values = Json::array();
    // JSON keeps the raw form: the default value has an empty name instead of "(default)", the
    // type is a number and the data is hex.
    for (const RegValue& v : Values(key.get(), "reg query: " + FullName(root, opts.key)))
        values.push_back({{"name", v.name}, {"type", v.type}, {"size", v.data.size()}, {"hex", HexLower(v.data)}});
    Json subkeys = Subkeys(key.get(), "reg query: " + FullName(root, opts.key));
    PrintJson(Json{{"subkeys", subkeys}, {"values", values}});
    return kExitOk;
}

int RunRegSet(const Options& opts) {
    zc::HKey root = RootByName(opts.root);
    // Text other than the two names is read as a type number, so 3 gives type 3. The branches
    // below test the number, so giving kRegDword's number works like "dword".
    uint32_t type = opts.type == "dword" ? zc::kRegDword
                    : opts.type == "sz"  ? zc::kRegSz
                                         : static_cast<uint32_t>(std::stoul(opts.type));
    Bytes data;
    // With --hex the bytes are stored as given, whatever the type, so no terminator is added for
    // sz.
    if (opts.hex) {
        std::optional<Bytes> bytes = ParseHex(*opts.hex);
        if (!bytes) throw Failure("reg set: --hex " + Quoted(*opts.hex) + " is not pairs of hex digits", kExitUsage);
        data = std::move(*bytes);
    } else if (type == zc::kRegDword) {
        std::optional<int32_t> number = ParseInt32(opts.data_text.value_or(""));
        if (!number)
            throw Failure("reg set: --data " + Quoted(opts.data_text.value_or("")) +
                              " is not a signed 32-bit decimal number (from -2147483648 to 2147483647)",
                          kExitUsage);
        data = DwordBytes(*number);
    } else if (type == zc::kRegSz) {
        // The stored string includes its terminating zero: "abc" becomes the four bytes 61 62 63
        // 00.
        data.assign(opts.data_text->begin(), opts.data_text->end());
        data.push_back(0);
    } else {
        throw Failure("reg set: --data needs --type dword or sz; give the bytes of type " + opts.type + " with --hex",
                      kExitUsage);
    }

    zc::RegKey key;
    int32_t rc = zc::host().RegCreateKeyEx(root, opts.key.c_str(), 0, zc::kKeyWrite, key.out());
    if (rc != zc::kErrorSuccess) FailStore("set", root, opts.key, rc);
    // Empty data is passed as a null pointer with size 0.
    rc = zc::host().RegSetValueEx(key.get(), opts.value_name.c_str(), type, data.empty() ? nullptr : data.data(),
                                  static_cast<uint32_t>(data.size()));
    if (rc != zc::kErrorSuccess) FailStore("set", root, opts.key, rc);
    std::cout << FullName(root, opts.key) << ": " << opts.value_name << " = " << TypeName(type) << " "
              << ShowValue(RegValue{opts.value_name, type, data}) << "\n";
    return kExitOk;
}

int RunRegDelete(const Options& opts) {
    zc::HKey root = RootByName(opts.root);
    // An empty value name selects deletion of the key itself, which is why it needs a non-empty
    // key path.
    const bool delete_value = !opts.value_name.empty();
    if (!delete_value && opts.key.empty()) throw Failure("reg delete: a root cannot be deleted", kExitUsage);

    zc::RegKey key;
    // Removing a value needs the right to set values; removing a key only needs read access here,
    // to list its subkeys.
    int32_t rc = OpenKey(root, opts.key, delete_value ? zc::kKeySetValue : zc::kKeyRead, key);
    if (rc != zc::kErrorSuccess) FailStore("delete", root, opts.key, rc);

    if (delete_value) {
        rc = zc::host().RegDeleteValue(key.get(), opts.value_name.c_str());
        // A missing value gets its own message, since FailStore would name only the key, which
        // does exist.
        if (rc == zc::kErrorFileNotFound)
            throw Failure("reg delete: " + FullName(root, opts.key) + " has no value " + Quoted(opts.value_name));
        if (rc != zc::kErrorSuccess) FailStore("delete", root, opts.key, rc);
        std::cout << "deleted value " << Quoted(opts.value_name) << " of " << FullName(root, opts.key) << "\n";
        return kExitOk;
    }

    // The store refuses too; asking first gives the reason.
    std::vector<std::string> subkeys = Subkeys(key.get(), "reg delete: " + FullName(root, opts.key));
    // The handle is released before RegDeleteKey, which takes the root and path, so this command
    // no longer holds the key open while deleting it.
    key.Close();
    if (!subkeys.empty())
        throw Failure("reg delete: " + FullName(root, opts.key) + " has " + std::to_string(subkeys.size()) +
                      " subkey(s), first " + Quoted(subkeys.front()) +
                      "; only a key without subkeys is deleted: delete them first");
    rc = zc::host().RegDeleteKey(root, opts.key.c_str());
    if (rc != zc::kErrorSuccess) FailStore("delete", root, opts.key, rc);
    std::cout << "deleted key " << FullName(root, opts.key) << "\n";
    return kExitOk;
}

}  // namespace zcctl
