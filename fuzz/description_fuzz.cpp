// SPDX-License-Identifier: MIT
// The description installer over arbitrary text, against a real store in a
// private directory. The first input byte is the overwrite flag (its low
// bit), the rest the description. After each input:
// - the status is one the installer may return;
// - every key and value outside the catalogue key is exactly as before, in
//   both roots: whatever the text holds, it lands below the catalogue key;
// - no registry key was left open;
// - without the overwrite flag an entry that was there before keeps its
//   values.
// The catalogue is then put back as it was, only when the input changed it.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue_store.h"
#include "catalogue/description.h"
#include "core/names.h"
#include "core/registry.h"
#include "counting_host.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "platform/posix/host/posix_host.h"
#include "zurocontrol.h"

namespace {

using zc::HKey;
using zc::RegKey;
using zc::fuzz::OneOf;

constexpr char kPackagePath[] = "C:\\Zuro\\fuzz.zcf";
constexpr const char* kCatalogue = zc::kCatalogueKeyPath;
constexpr char kExisting[] = "{existing}";

// Every key as "root:path" and every value as "root:path", its name, type
// and bytes, separated by zero bytes; in enumeration order.
using Snapshot = std::vector<std::string>;

std::string Hex(const uint8_t* bytes, uint32_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

void SnapshotKey(HKey key, const std::string& path, Snapshot* out) {
    // Shared by every level of the recursion: each name is copied out before
    // the walk goes deeper, and keys nest as deep as a 259-byte name allows.
    static std::vector<char> name(16384);
    static std::vector<uint8_t> data(1 << 16);
    out->push_back(path);
    for (uint32_t index = 0;; ++index) {
        auto name_length = static_cast<uint32_t>(name.size());
        uint32_t type = 0;
        auto data_size = static_cast<uint32_t>(data.size());
        const int32_t result =
            zc::host().RegEnumValue(key, index, name.data(), &name_length, &type, data.data(), &data_size);
        if (result == zc::kErrorNoMoreItems) break;
        ZC_FUZZ_CHECK(result == zc::kErrorSuccess);
        // A zero byte never occurs in a name, so it separates unambiguously.
        out->push_back(path + '\0' + std::string(name.data(), name_length) + '\0' + std::to_string(type) + '\0' +
                       Hex(data.data(), data_size));
    }
    for (uint32_t index = 0;; ++index) {
        auto length = static_cast<uint32_t>(name.size());
        const int32_t result = zc::host().RegEnumKeyEx(key, index, name.data(), &length, nullptr);
        if (result == zc::kErrorNoMoreItems) break;
        ZC_FUZZ_CHECK(result == zc::kErrorSuccess);
        const std::string child_name(name.data(), length);
        RegKey child;
        ZC_FUZZ_CHECK(zc::host().RegOpenKeyEx(key, child_name.c_str(), 0, zc::kKeyRead, child.out()) ==
                      zc::kErrorSuccess);
        SnapshotKey(child.get(), path + "\\" + child_name, out);
    }
}

// The store split in two: the catalogue key's subtree and all the rest.
struct Store {
    Snapshot catalogue;
    Snapshot outside;
};

Store TakeSnapshot() {
    Snapshot all;
    SnapshotKey(zc::RootLocalMachine(), "HKLM:", &all);
    SnapshotKey(zc::RootCurrentUser(), "HKCU:", &all);
    const std::string catalogue = std::string("HKLM:\\") + kCatalogue;
    Store store;
    for (std::string& line : all) {
        // The catalogue key itself, its values, and every path that continues
        // it with a backslash.
        const bool inside = line.compare(0, catalogue.size(), catalogue) == 0 &&
                            (line.size() == catalogue.size() || line[catalogue.size()] == '\\' ||
                             line[catalogue.size()] == '\0');
        (inside ? store.catalogue : store.outside).push_back(std::move(line));
    }
    return store;
}

void Put(HKey root, const std::string& path, const char* name, uint32_t type, const std::string& bytes) {
    RegKey key;
    ZC_FUZZ_CHECK(zc::host().RegCreateKeyEx(root, path.c_str(), 0, zc::kKeyAllAccess, key.out()) ==
                  zc::kErrorSuccess);
    ZC_FUZZ_CHECK(zc::host().RegSetValueEx(key.get(), name, type, reinterpret_cast<const uint8_t*>(bytes.data()),
                                           static_cast<uint32_t>(bytes.size())) == zc::kErrorSuccess);
}

std::string Dword(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string Sz(const std::string& text) { return text + '\0'; }

// One installed entry with a subkey, so that overwriting has a tree to remove.
void PutExistingEntry() {
    const std::string entry = std::string(kCatalogue) + "\\" + kExisting;
    Put(zc::RootLocalMachine(), entry, "FilterClass", zc::kRegDword, Dword(2));
    Put(zc::RootLocalMachine(), entry, "SampleRate", zc::kRegDword, Dword(48000));
    Put(zc::RootLocalMachine(), entry, "SpeakerModel", zc::kRegSz, Sz("HD 600"));
    Put(zc::RootLocalMachine(), entry, "ZCFPath", zc::kRegSz, Sz(kPackagePath));
    Put(zc::RootLocalMachine(), entry, "FilePath", zc::kRegSz, Sz("f.bin"));
    Put(zc::RootLocalMachine(), entry + "\\sub", "Deep", zc::kRegDword, Dword(1));
}

// Keys beside, above and in the other root, named so that a path handled as
// a text prefix, or the wrong root, would reach them.
void PutNeighbours() {
    Put(zc::RootLocalMachine(), "Software\\Zuro\\ZuroControl\\1.0\\FiltersX", "Keep", zc::kRegSz, Sz("prefix"));
    Put(zc::RootLocalMachine(), "Software\\Zuro\\ZuroControl\\1.0\\Other", "Keep", zc::kRegDword, Dword(7));
    Put(zc::RootLocalMachine(), "Software\\Zuro\\ZuroControl", "Keep", zc::kRegSz, Sz("above"));
    Put(zc::RootLocalMachine(), "Software\\escaped}", "Keep", zc::kRegSz, Sz("outside"));
    Put(zc::RootCurrentUser(), kCatalogue, "Keep", zc::kRegSz, Sz("other root"));
    const std::string selection = zc::kSelectionKeyPath;
    Put(zc::RootCurrentUser(), selection, "FilterClass", zc::kRegDword, Dword(2));
    Put(zc::RootCurrentUser(), selection, "FilterKey", zc::kRegSz, std::string("{existing}") + std::string(54, '\0'));
}

void ClearCatalogue() {
    RegKey catalogue;
    ZC_FUZZ_CHECK(zc::OpenCatalogueKey(catalogue, 1) == StatusOk);
    char name[1024];
    while (zc::host().RegEnumKey(catalogue.get(), 0, name, sizeof(name)) == zc::kErrorSuccess)
        ZC_FUZZ_CHECK(zc::DeleteKeyTree(catalogue.get(), name));
}

// Values of one key of a snapshot, with its path.
Snapshot KeyLines(const Snapshot& snapshot, const std::string& path) {
    Snapshot lines;
    for (const std::string& line : snapshot)
        if (line == path || line.compare(0, path.size() + 1, path + '\0') == 0) lines.push_back(line);
    return lines;
}

struct Fixture {
    explicit Fixture(const std::string& directory) {
        store = zc::CreatePosixHost(directory);
        counting = std::make_unique<zc::fuzz::CountingHost>(*store);
        zc::ReplaceHost(counting.get());
        PutNeighbours();
        PutExistingEntry();
        baseline = TakeSnapshot();
        existing_path = std::string("HKLM:\\") + kCatalogue + "\\" + kExisting;
        existing_sub_path = existing_path + "\\sub";
        ZC_FUZZ_CHECK(!KeyLines(baseline.catalogue, existing_path).empty());
    }

    std::unique_ptr<zc::Host> store;
    std::unique_ptr<zc::fuzz::CountingHost> counting;
    Store baseline;
    std::string existing_path;
    std::string existing_sub_path;
};

Fixture& TheFixture() {
    // The directory goes at exit; the store in it lives to the very end,
    // since the host may be used until then.
    static const zc::fuzz::ScratchDirectory directory;
    static Fixture* fixture = new Fixture(directory.path());
    return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& fixture = TheFixture();
    const int32_t overwrite = size > 0 ? data[0] & 1 : 1;
    std::vector<char> text;
    if (size > 1) text.assign(data + 1, data + size);
    text.push_back('\0');

    int32_t status;
    {
        RegKey catalogue;
        ZC_FUZZ_CHECK(zc::OpenCatalogueKey(catalogue, 1) == StatusOk);
        status = zc::InstallDescription(kPackagePath, text.data(), catalogue.get(), overwrite);
    }
    ZC_FUZZ_CHECK(OneOf(status, {StatusOk, StatusDescriptionError, StatusRegistryError}));
    ZC_FUZZ_CHECK(fixture.counting->OpenKeys() == 0);

    const Store after = TakeSnapshot();
    ZC_FUZZ_CHECK(after.outside == fixture.baseline.outside);
    if (!overwrite) {
        ZC_FUZZ_CHECK(KeyLines(after.catalogue, fixture.existing_path) ==
                      KeyLines(fixture.baseline.catalogue, fixture.existing_path));
        ZC_FUZZ_CHECK(KeyLines(after.catalogue, fixture.existing_sub_path) ==
                      KeyLines(fixture.baseline.catalogue, fixture.existing_sub_path));
    }

    if (after.catalogue != fixture.baseline.catalogue) {
        ClearCatalogue();
        PutExistingEntry();
        ZC_FUZZ_CHECK(TakeSnapshot().catalogue == fixture.baseline.catalogue);
    }
    ZC_FUZZ_CHECK(fixture.counting->OpenKeys() == 0);
    return 0;
}
