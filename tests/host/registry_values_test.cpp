// SPDX-License-Identifier: MIT
// Registry values: exact bytes of any type, the query conventions, names,
// deletion and enumeration in creation order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_test_util.h"

namespace zc::test {
namespace {

class RegistryValues : public StoreTest {
protected:
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with a
    // key that could not be made.
    void SetUp() override { ASSERT_EQ(Create(RootCurrentUser(), "Software\\Zuro\\Values", &key_), 0); }
    RegKey key_;
};

struct BytesCase {
    const char* label;
    // Stored and returned as a plain 32-bit number; it does not decide which bytes are acceptable.
    uint32_t type;
    // A std::string because it carries its own length and can therefore hold zero bytes anywhere.
    std::string bytes;
};

// Derives from RegistryValues so that the parameterised test gets the same key_ ready for use.
class ValueBytes : public RegistryValues, public ::testing::WithParamInterface<BytesCase> {};

TEST_P(ValueBytes, HoldExactlyTheBytesWritten) {
    const BytesCase& c = GetParam();
    ASSERT_EQ(SetBytes(key_.get(), "V", c.type, c.bytes), 0);
    Read read = ReadValue(key_.get(), "V");
    // Fatal, because type and bytes mean nothing after a failed read.
    ASSERT_EQ(read.rc, 0);
    EXPECT_EQ(read.type, c.type);
    EXPECT_EQ(read.bytes, c.bytes);
}

// Gives the bytes 0 to 255 in order, so a host that stops at zero, converts text or loses the high
// bit changes the result.
std::string AllBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

// The rows look for silent repair of data. "abc" as a string type stays 3 bytes with no terminator
// added, Field64 keeps its 5 + 59 = 64 bytes with the trailing zeros, and five bytes under the
// dword type are neither refused nor cut to four. Where the literal itself contains zeros, the
// length is passed explicitly, since the constructor would otherwise stop at the first one.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueBytes,
    ::testing::Values(BytesCase{"Empty", kRegNone, ""},
                      BytesCase{"EmptySz", kRegSz, ""},
                      BytesCase{"Dword", kRegDword, DwordBytes(0xDEADBEEF)},
                      BytesCase{"SzWithoutTerminator", kRegSz, "abc"},
                      BytesCase{"Field64", kRegSz, std::string("Model") + std::string(59, '\0')},
                      BytesCase{"EmbeddedZeros", kRegBinary, std::string("\0a\0b\0", 5)},
                      BytesCase{"AllByteValues", kRegBinary, AllBytes()},
                      BytesCase{"OddType", 0x12345678u, "x"},
                      BytesCase{"HighestType", 0xFFFFFFFFu, "y"},
                      BytesCase{"DwordTypeWrongSize", kRegDword, "12345"},
                      BytesCase{"Megabyte", kRegBinary, std::string(1 << 20, '\xA5')}),
    [](const ::testing::TestParamInfo<BytesCase>& info) { return std::string(info.param.label); });

TEST_F(RegistryValues, QueryReportsTypeAndSizeAndRefusesSmallBuffers) {
    // Six bytes are stored: five letters and the terminator, which counts as part of the value.
    ASSERT_EQ(SetBytes(key_.get(), "Text", kRegSz, std::string("hello\0", 6)), 0);
    HKey key = key_.get();

    // Existence test: nothing asked for.
    EXPECT_EQ(host().RegQueryValueEx(key, "Text", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(host().RegQueryValueEx(key, "Missing", nullptr, nullptr, nullptr), kErrorFileNotFound);

    uint32_t type = 0;
    EXPECT_EQ(host().RegQueryValueEx(key, "Text", &type, nullptr, nullptr), 0);
    EXPECT_EQ(type, kRegSz);

    uint32_t size = 0;
    // With no buffer the incoming size of 0 is not a limit. The call succeeds and reports the size
    // needed, which is how a caller learns what to allocate.
    EXPECT_EQ(host().RegQueryValueEx(key, "Text", nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 6u);

    uint8_t buffer[16];
    // The fill makes an overrun visible: after six bytes are copied, buffer[6] must still be x.
    std::memset(buffer, 'x', sizeof buffer);
    // One byte short of the six needed. The call fails but still reports the type and the full
    // size, so the caller can retry with a larger buffer.
    size = 5;
    type = 0;
    EXPECT_EQ(host().RegQueryValueEx(key, "Text", &type, buffer, &size), kErrorMoreData);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(type, kRegSz);

    size = 6;
    EXPECT_EQ(host().RegQueryValueEx(key, "Text", nullptr, buffer, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), std::string("hello\0", 6));
    EXPECT_EQ(buffer[6], 'x');  // nothing written past the value

    // The size goes in as the buffer's capacity, 16, and comes back as the value's length, 6. It
    // has to be set again before each call that passes a buffer.
    size = sizeof buffer;
    EXPECT_EQ(host().RegQueryValueEx(key, "Text", nullptr, buffer, &size), 0);
    EXPECT_EQ(size, 6u);
}

TEST_F(RegistryValues, ZeroSizeValueFitsAnyBuffer) {
    // A null pointer is acceptable because the size is 0; InvalidArgumentsAreRefused has the same
    // pointer with size 4, which is not.
    ASSERT_EQ(host().RegSetValueEx(key_.get(), "Empty", kRegBinary, nullptr, 0), 0);
    uint8_t buffer[1];
    uint32_t size = 0;
    uint32_t type = 0;
    // A buffer is given with capacity 0. Nothing needs to be copied, so this is a fit and not
    // kErrorMoreData.
    EXPECT_EQ(host().RegQueryValueEx(key_.get(), "Empty", &type, buffer, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, kRegBinary);
}

TEST_F(RegistryValues, NamesCompareWithoutCaseAndKeepTheCaseOfTheirCreation) {
    ASSERT_EQ(SetDword(key_.get(), "RoomID", 1), 0);
    EXPECT_EQ(ReadValue(key_.get(), "ROOMID").bytes, DwordBytes(1));
    // Replaces the data of the existing value instead of adding a second one. The listing below
    // therefore has one name, still spelled RoomID.
    ASSERT_EQ(SetDword(key_.get(), "roomid", 2), 0);
    EXPECT_EQ(ReadValue(key_.get(), "RoomID").bytes, DwordBytes(2));
    EXPECT_EQ(ValueNames(key_.get()), std::vector<std::string>{"RoomID"});
}

TEST_F(RegistryValues, NullAndEmptyNameAreTheDefaultValue) {
    ASSERT_EQ(SetDword(key_.get(), nullptr, 4), 0);
    // Null and the empty string are tried in both directions: written as one and read as the
    // other, then the reverse. The value is listed once, under an empty name.
    EXPECT_EQ(ReadValue(key_.get(), "").bytes, DwordBytes(4));
    ASSERT_EQ(SetDword(key_.get(), "", 5), 0);
    EXPECT_EQ(ReadValue(key_.get(), nullptr).bytes, DwordBytes(5));
    EXPECT_EQ(ValueNames(key_.get()), std::vector<std::string>{""});
}

TEST_F(RegistryValues, ValueNamesMayHoldBackslashesAndAnyByte) {
    const std::vector<std::string> names = {"a\\b", "\\", "x'); DELETE FROM vals; --", "\x01\xfe"};
    // A backslash separates nothing in a value name, unlike in a key path. The names are passed as
    // C strings, so a zero byte is the one byte they could not contain.
    for (const std::string& name : names) ASSERT_EQ(SetBytes(key_.get(), name.c_str(), kRegSz, name), 0) << name;
    for (const std::string& name : names) EXPECT_EQ(ReadValue(key_.get(), name.c_str()).bytes, name);
    EXPECT_EQ(ValueNames(key_.get()), names);
}

TEST_F(RegistryValues, ValueNamesUpTo16383Characters) {
    std::string longest(16383, 'v');
    ASSERT_EQ(SetDword(key_.get(), longest.c_str(), 1), 0);
    EXPECT_EQ(ReadValue(key_.get(), longest.c_str()).bytes, DwordBytes(1));
    // 16384 characters, one too many. A name cut to the limit would have matched the existing
    // value and succeeded, so the call must refuse it.
    EXPECT_NE(SetDword(key_.get(), (longest + "v").c_str(), 1), 0);
    EXPECT_EQ(ValueNames(key_.get()).size(), 1u);
}

TEST_F(RegistryValues, DeleteValue) {
    ASSERT_EQ(SetDword(key_.get(), "V", 1), 0);
    EXPECT_EQ(host().RegDeleteValue(key_.get(), "v"), 0);
    EXPECT_EQ(ReadValue(key_.get(), "V").rc, kErrorFileNotFound);
    EXPECT_EQ(host().RegDeleteValue(key_.get(), "V"), kErrorFileNotFound);
}

TEST_F(RegistryValues, EnumerationFollowsCreationOrder) {
    for (const char* name : {"Zeta", "alpha", "Mid", "beta"}) ASSERT_EQ(SetDword(key_.get(), name, 1), 0);
    // Sorting without case would give alpha, beta, Mid, Zeta; the expected order is that of the
    // calls.
    EXPECT_EQ(ValueNames(key_.get()), (std::vector<std::string>{"Zeta", "alpha", "Mid", "beta"}));

    // Replacing keeps the place; deleting closes the gap; a new value goes last.
    ASSERT_EQ(SetBytes(key_.get(), "ALPHA", kRegSz, "new"), 0);
    ASSERT_EQ(host().RegDeleteValue(key_.get(), "Mid"), 0);
    // Deleting Mid left Zeta, alpha, beta, so writing it again puts it fourth and not back in
    // third place. The write as ALPHA before it changed neither the place nor the spelling of
    // alpha.
    ASSERT_EQ(SetDword(key_.get(), "Mid", 2), 0);
    EXPECT_EQ(ValueNames(key_.get()), (std::vector<std::string>{"Zeta", "alpha", "beta", "Mid"}));
}

TEST_F(RegistryValues, EnumValueReportsNameTypeAndData) {
    ASSERT_EQ(SetBytes(key_.get(), "Path", kRegSz, std::string("C:\\f.zcf\0", 9)), 0);
    char name[64];
    uint32_t length = sizeof name;
    uint32_t type = 0;
    uint8_t data[64];
    uint32_t size = sizeof data;
    ASSERT_EQ(host().RegEnumValue(key_.get(), 0, name, &length, &type, data, &size), 0);
    EXPECT_EQ(std::string(name), "Path");
    // The name length goes in as the buffer's capacity with room for the terminator and comes back
    // without it: 64 in, 4 out. The data size does count the stored terminator, so the path's 8
    // characters give 9.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), std::string("C:\\f.zcf\0", 9));

    // Too small a name buffer or data buffer: 234 and the sizes needed.
    length = 4;
    // Four characters are one too few for "Path", which needs five with its terminator.
    EXPECT_EQ(host().RegEnumValue(key_.get(), 0, name, &length, nullptr, nullptr, nullptr), kErrorMoreData);
    // Only a lower bound is checked, so a host may report the size needed or leave the length as
    // it was. The data size below must be exact.
    EXPECT_GE(length, 4u);
    length = sizeof name;
    size = 3;
    EXPECT_EQ(host().RegEnumValue(key_.get(), 0, name, &length, nullptr, data, &size), kErrorMoreData);
    EXPECT_EQ(size, 9u);

    length = sizeof name;
    // The key has one value, at index 0. Index 1 is just past the end, and this result is what
    // tells an enumerating caller to stop.
    EXPECT_EQ(host().RegEnumValue(key_.get(), 1, name, &length, nullptr, nullptr, nullptr), kErrorNoMoreItems);
}

TEST_F(RegistryValues, InvalidArgumentsAreRefused) {
    uint8_t buffer[4];
    EXPECT_NE(host().RegQueryValueEx(key_.get(), "V", nullptr, buffer, nullptr), 0);  // data without size
    EXPECT_NE(host().RegSetValueEx(key_.get(), "V", kRegBinary, nullptr, 4), 0);     // size without data
    // The refused write must not have left a value behind, not even an empty one.
    EXPECT_EQ(host().RegQueryValueEx(key_.get(), "V", nullptr, nullptr, nullptr), kErrorFileNotFound);
}

}  // namespace
}  // namespace zc::test
