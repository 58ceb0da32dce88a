// SPDX-License-Identifier: MIT
#include "devices.h"

#include "errors.h"
#include "host/ascii.h"
#include "store.h"
#include "text.h"

namespace zcctl {

namespace {

// Keeps one registry key per device in the current user's table and converts it to and from a
// DeviceChoice. DeviceKeyName turns the device's name into a key name, and the exact name is
// stored inside the entry. ReadEntry escapes that stored name again and accepts the entry only if
// the result is the key it was found under. Listing reports entries that fail this test, while
// finding treats them as absent.
constexpr char kNameValue[] = "Name";
constexpr char kDescriptionValue[] = "Description";
// The four the selection keeps under the same names.
constexpr char kClassValue[] = "FilterClass";
constexpr char kSpeakerValue[] = "SpeakerModel";
constexpr char kRoomValue[] = "RoomID";
constexpr char kEffectValue[] = "EffectID";
// Longest text kept: a description of PipeWire's, a speaker model of 63.
constexpr size_t kTextLimit = 1024;

std::string EntryPath(const std::string& key_name) { return std::string(kDevicesKeyPath) + "\\" + key_name; }

std::optional<std::string> ReadText(const std::vector<RegValue>& values, const char* name) {
    std::optional<RegValue> v = FindValue(values, name);
    // The extra byte is the terminating zero: TextBytes turns a text of 1024 bytes into 1025.
    if (!v || v->type != zc::kRegSz || v->data.size() > kTextLimit + 1) return std::nullopt;
    return TextOf(v->data);
}

// The optional keeps a stored 0 apart from a missing or mistyped value.
std::optional<int32_t> ReadNumber(const std::vector<RegValue>& values, const char* name) {
    std::optional<RegValue> v = FindValue(values, name);
    if (!v || v->type != zc::kRegDword) return std::nullopt;
    return DwordOf(v->data);
}

// An entry as stored, or nullopt when it is not one we wrote.
std::optional<DeviceChoice> ReadEntry(const std::string& key_name, const std::vector<RegValue>& values) {
    DeviceChoice choice;
    std::optional<std::string> name = ReadText(values, kNameValue);
    std::optional<std::string> speaker = ReadText(values, kSpeakerValue);
    std::optional<int32_t> filter_class = ReadNumber(values, kClassValue);
    std::optional<int32_t> room = ReadNumber(values, kRoomValue);
    std::optional<int32_t> effect = ReadNumber(values, kEffectValue);
    // The description is not among the required values, as it is only shown to people; without one
    // it reads as empty.
    if (!name || !speaker || !filter_class || !room || !effect) return std::nullopt;
    std::optional<std::string> key = DeviceKeyName(*name);
    // Compared without regard to case because the store folds it, which also affects the hex
    // digits of an escape such as %4A.
    if (!key || !zc::EqualFolded(*key, key_name)) return std::nullopt;
    choice.name = *name;
    choice.description = ReadText(values, kDescriptionValue).value_or("");
    choice.filter_class = *filter_class;
    choice.speaker = speaker->substr(0, 63);
    choice.room = *room;
    choice.effect = *effect;
    return choice;
}

// The size is taken from `data` as given, so a text must already carry its terminating zero, which
// TextBytes adds.
void Set(zc::HKey key, const std::string& context, const char* name, const Bytes& data, uint32_t type) {
    int32_t rc = zc::host().RegSetValueEx(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
    if (rc != zc::kErrorSuccess) throw Failure(context + ": writing " + name + ": " + DescribeHostError(rc));
}

Bytes TextBytes(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

}  // namespace

std::optional<std::string> DeviceKeyName(const std::string& device) {
    static const char kHex[] = "0123456789ABCDEF";
    if (device.empty()) return std::nullopt;
    std::string key;
    // Unsigned, so that a byte of 0x80 or more gives a table index of 8 to 15 and not a negative
    // one.
    for (unsigned char c : device) {
        // Upper-case letters are escaped because the store folds case: "A" becomes "%41" and stays
        // apart from "a". "Hw 1" becomes "%48w%201". Escaping '%' itself keeps a literal "%41"
        // distinct from an escaped "A".
        if (c > 0x20 && c < 0x7f && c != '%' && c != '\\' && !(c >= 'A' && c <= 'Z')) {
            key += static_cast<char>(c);
        } else {
            key += '%';
            key += kHex[c >> 4];
            key += kHex[c & 15];
        }
        // Tested after each byte, so a very long name stops early. With the limit of 255, 85
        // escaped bytes just fit (85 x 3 = 255) and 86 do not.
        if (key.size() > zc::kMaxKeyNameLength) return std::nullopt;
    }
    return key;
}

std::vector<DeviceChoice> ListDevices(std::vector<std::string>* skipped) {
    std::vector<DeviceChoice> devices;
    zc::RegKey table;
    // A table that cannot be opened gives an empty list, as before the first device is stored.
    if (OpenKey(zc::RootCurrentUser(), kDevicesKeyPath, zc::kKeyRead, table) != zc::kErrorSuccess) return devices;
    for (const std::string& key_name : Subkeys(table.get(), "reading the device table")) {
        zc::RegKey entry;
        // An entry forgotten since the listing is simply no longer there.
        if (zc::host().RegOpenKeyEx(table.get(), key_name.c_str(), 0, zc::kKeyRead, entry.out()) != zc::kErrorSuccess)
            continue;
        std::optional<DeviceChoice> choice = ReadEntry(key_name, Values(entry.get(), "reading device " + Quoted(key_name)));
        if (choice)
            devices.push_back(std::move(*choice));
        else if (skipped)
            skipped->push_back(key_name);
    }
    return devices;
}

// An unusable name, a missing key and an entry that does not read back all give nullopt.
std::optional<DeviceChoice> FindDevice(const std::string& device) {
    std::optional<std::string> key_name = DeviceKeyName(device);
    if (!key_name) return std::nullopt;
    zc::RegKey entry;
    if (OpenKey(zc::RootCurrentUser(), EntryPath(*key_name), zc::kKeyRead, entry) != zc::kErrorSuccess)
        return std::nullopt;
    std::optional<DeviceChoice> choice = ReadEntry(*key_name, Values(entry.get(), "reading device " + Quoted(device)));
    // Two names that escape alike cannot both be kept; the one stored wins.
    if (choice && choice->name != device) return std::nullopt;
    return choice;
}

void StoreDevice(const DeviceChoice& choice) {
    const std::string context = "device set " + Quoted(choice.name);
    std::optional<std::string> key_name = DeviceKeyName(choice.name);
    if (!key_name)
        throw Failure(context + ": a device name must not be empty, and escaped as a key name (%XX for upper-case letters, \\, % and bytes outside printable ASCII) it must fit 255 bytes", kExitUsage);
    // The same limit as in ReadText; a longer description would be stored but read back as empty.
    // Both checks come before the key is created, so refused input leaves no entry behind.
    if (choice.description.size() > kTextLimit)
        throw Failure(context + ": the description is longer than 1024 bytes", kExitUsage);
    zc::RegKey entry;
    int32_t rc = zc::host().RegCreateKeyEx(zc::RootCurrentUser(), EntryPath(*key_name).c_str(), 0, zc::kKeyWrite,
                                           entry.out());
    if (rc != zc::kErrorSuccess) throw Failure(context + ": " + DescribeHostError(rc));
    // Values are written one by one. If writing a new entry stops partway, a value ReadEntry
    // requires is missing, and the entry is skipped when read.
    Set(entry.get(), context, kNameValue, TextBytes(choice.name), zc::kRegSz);
    Set(entry.get(), context, kDescriptionValue, TextBytes(choice.description), zc::kRegSz);
    Set(entry.get(), context, kClassValue, DwordBytes(choice.filter_class), zc::kRegDword);
    Set(entry.get(), context, kSpeakerValue, TextBytes(choice.speaker.substr(0, 63)), zc::kRegSz);
    Set(entry.get(), context, kRoomValue, DwordBytes(choice.room), zc::kRegDword);
    Set(entry.get(), context, kEffectValue, DwordBytes(choice.effect), zc::kRegDword);
}

// Deletes by key name alone without reading the entry, so one that ListDevices skips can be
// removed too if its device name is given.
bool ForgetDevice(const std::string& device) {
    std::optional<std::string> key_name = DeviceKeyName(device);
    if (!key_name) return false;
    zc::RegKey table;
    if (OpenKey(zc::RootCurrentUser(), kDevicesKeyPath, zc::kKeyRead, table) != zc::kErrorSuccess) return false;
    int32_t rc = zc::host().RegDeleteKey(table.get(), key_name->c_str());
    // No such key means there was nothing to forget, which the caller learns from false; other
    // errors throw.
    if (rc == zc::kErrorFileNotFound) return false;
    if (rc != zc::kErrorSuccess) throw Failure("device forget " + Quoted(device) + ": " + DescribeHostError(rc));
    return true;
}

}  // namespace zcctl
