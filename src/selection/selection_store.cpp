// SPDX-License-Identifier: MIT
#include "selection/selection_store.h"

#include <cstring>
#include <string_view>

#include "core/status.h"

namespace zc {

namespace {

// Keeps the per-user selection in one registry key and supplies a default for whatever is absent.
// Each reader opens the key, creating it if needed, and tries its value; only when that fails does
// it run EnsureSelectionDefaults, which walks this table and writes the missing values. State
// lives in the registry alone, so each call opens and closes the key for itself.
struct Default {
    const char* name;
    uint32_t type;
    int32_t number;  // for REG_DWORD; a REG_SZ default is 64 zero bytes
};

// The order in which absent values are created, and the defaults the
// readers answer.
constexpr Default kDefaults[] = {
    {kFilterClassValue, kRegDword, 1},  {kRoomIdValue, kRegDword, 1},
    {kSpeakerModelValue, kRegSz, 0},    {kEffectIdValue, kRegDword, 0},
    {kSampleRateValue, kRegDword, 48000}, {kFilterHandleValue, kRegDword, -1},
    {kFilterKeyValue, kRegSz, 0},
};

// What a reader answers for an unusable value: the default it is made with.
constexpr int32_t DefaultNumber(std::string_view name) {
    for (const Default& value : kDefaults)
        if (value.type == kRegDword && name == value.name) return value.number;
    return 0;
}

int32_t ReadNumberAttribute(const char* name, int32_t* out) {
    RegKey key;
    if (OpenSelectionKey(key) != StatusOk) return StatusRegistryError;
    return ReadNumberAttributeIn(key.get(), name, out);
}

}  // namespace

int32_t ReadNumberAttributeIn(HKey key, const char* name, int32_t* out) {
    int32_t value;
    if (ReadDword(key, name, &value)) {
        *out = value;
        return StatusOk;
    }
    // Unusable: make sure the absent values exist, and answer the default
    // without rereading, since a present value of the wrong form stays.
    if (EnsureSelectionDefaults() != StatusOk) return StatusRegistryError;
    *out = DefaultNumber(name);
    return StatusOk;
}

// Drops whatever key out held before, so on failure it is left empty.
int32_t OpenSelectionKey(RegKey& out) {
    out.Close();
    if (host().RegCreateKeyEx(RootCurrentUser(), kSelectionKeyPath, 0, kKeyAllAccess, out.out()) !=
        kErrorSuccess) {
        return StatusKeyCreateFailed;
    }
    return StatusOk;
}

// May be repeated at will. If a write fails, the defaults already created stay and the next call
// carries on with the rest.
int32_t EnsureSelectionDefaults() {
    RegKey key;
    if (OpenSelectionKey(key) != StatusOk) return StatusRegistryError;
    for (const Default& value : kDefaults) {
        // Present in any type and size counts: nothing is ever rewritten.
        if (host().RegQueryValueEx(key.get(), value.name, nullptr, nullptr, nullptr) == kErrorSuccess)
            continue;
        const int32_t written = value.type == kRegDword
                                    ? WriteDword(key.get(), value.name, value.number)
                                    : WriteStringField(key.get(), value.name, "", kStringFieldSize);
        if (written != kErrorSuccess) return StatusRegistryError;
    }
    return StatusOk;
}

int32_t ReadFilterClass(int32_t* out) { return ReadNumberAttribute(kFilterClassValue, out); }
int32_t ReadSampleRate(int32_t* out) { return ReadNumberAttribute(kSampleRateValue, out); }
int32_t ReadRoomID(int32_t* out) { return ReadNumberAttribute(kRoomIdValue, out); }
int32_t ReadEffectID(int32_t* out) { return ReadNumberAttribute(kEffectIdValue, out); }

bool PeekReader(int32_t (*reader)(int32_t*), int32_t* out) {
    struct Number {
        int32_t (*reader)(int32_t*);
        const char* name;
    };
    static constexpr Number kNumbers[] = {
        {ReadFilterClass, kFilterClassValue},
        {ReadSampleRate, kSampleRateValue},
        {ReadRoomID, kRoomIdValue},
        {ReadEffectID, kEffectIdValue},
    };
    for (const Number& number : kNumbers)
        if (number.reader == reader) return PeekDword(RootCurrentUser(), kSelectionKeyPath, number.name, out);
    return false;
}

bool PeekReader(int32_t (*reader)(char*), char* out) {
    return reader == ReadSpeakerModel &&
           PeekStringField(RootCurrentUser(), kSelectionKeyPath, kSpeakerModelValue, true, out, kStringFieldSize);
}

int32_t ReadSpeakerModel(char out[kStringFieldSize]) {
    RegKey key;
    if (OpenSelectionKey(key) != StatusOk) return StatusRegistryError;
    return ReadSpeakerModelIn(key.get(), out);
}

int32_t ReadSpeakerModelIn(HKey key, char out[kStringFieldSize]) {
    if (ReadStringField(key, kSpeakerModelValue, true, out, kStringFieldSize)) return StatusOk;
    if (EnsureSelectionDefaults() != StatusOk) return StatusRegistryError;
    out[0] = '\0';
    return StatusOk;
}

}  // namespace zc
