// SPDX-License-Identifier: MIT
// Faults the fuzz targets found, kept as ordinary tests so that every build
// checks them, not only the fuzz build (whose replay runs the raw inputs in
// fuzz/regressions/).
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>

#include "support/catalogue_dump.h"
#include "core/registry.h"
#include "package/package_reader.h"
#include "support/library.h"
#include "support/package_builder.h"
#include "support/store.h"
#include "zurocontrol.h"

namespace zc::test {
namespace {

class StoreFinding : public StoreTest {};
class LibraryFinding : public LibraryTest {};

// Value names were bound to the store's statement from a temporary that was
// gone when the statement ran: names longer than the small-string buffer
// were stored under a damaged folded form and never found again.
TEST_F(StoreFinding, ValueNamesOfEveryLengthAreFoundInEitherCase) {
    RegKey key;
    ASSERT_EQ(host().RegCreateKeyEx(RootLocalMachine(), "Software\\Zuro\\Names", 0, kKeyAllAccess, key.out()),
              kErrorSuccess);
    auto name_of = [](size_t length) {
        std::string name;
        for (size_t i = 0; i < length; ++i) name += static_cast<char>((i % 2 ? 'a' : 'A') + i % 26);
        return name;
    };
    constexpr size_t kLongest = 300;
    for (size_t length = 1; length <= kLongest; ++length) {
        const std::string name = name_of(length);
        const uint32_t value = static_cast<uint32_t>(length);
        ASSERT_EQ(host().RegSetValueEx(key.get(), name.c_str(), kRegDword, reinterpret_cast<const uint8_t*>(&value), 4),
                  kErrorSuccess)
            << length;
    }
    for (size_t length = 1; length <= kLongest; ++length) {
        std::string other_case = name_of(length);
        for (char& c : other_case) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
        uint32_t value = 0;
        uint32_t type = 0;
        uint32_t size = sizeof(value);
        ASSERT_EQ(host().RegQueryValueEx(key.get(), other_case.c_str(), &type, reinterpret_cast<uint8_t*>(&value), &size),
                  kErrorSuccess)
            << "name of " << length << " characters";
        EXPECT_EQ(value, length);
    }
    EXPECT_EQ(ValueNames(RootLocalMachine(), "Software\\Zuro\\Names").size(), kLongest);
}

// Sets the extra-field length of the archive's last central directory
// record, so that the record reaches past the end of the file.
void StretchLastDirectoryRecord(const std::string& path, uint16_t extra_length) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t record = bytes.rfind("PK\x01\x02");
    ASSERT_NE(record, std::string::npos);
    bytes[record + 30] = static_cast<char>(extra_length & 0xFF);
    bytes[record + 31] = static_cast<char>(extra_length >> 8);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The installer opened packages with plain minizip, which reads the missing
// bytes of such a record as zeros, while the audit and the delivery refuse
// it. So an install succeeded whose entries the next start removed and
// which could never be delivered.
TEST_F(LibraryFinding, InstallAndTheReaderAgreeOnAVersionRecordPastTheEnd) {
    const std::string package = work() + "/p.zcf";
    WriteRawArchive(package, {RawStored("a.zuf", "{a}\nFilterClass=2\nFilePath=\"Version.txt\"\n"),
                              RawStored("Version.txt", "1.0")});
    ASSERT_NO_FATAL_FAILURE(StretchLastDirectoryRecord(package, 0xFFF0));

    const int32_t reader = CheckPackageMember(package.c_str(), "Version.txt");
    EXPECT_NE(reader, StatusOk);
    EXPECT_EQ(InstallFilters(package.c_str(), nullptr, 1), reader);
    EXPECT_EQ(DumpCatalogue(), "") << "nothing installed that the audit would remove";
}

}  // namespace
}  // namespace zc::test
