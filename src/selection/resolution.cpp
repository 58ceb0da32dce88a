// SPDX-License-Identifier: MIT
#include "selection/resolution.h"

#include <cstring>

#include "catalogue/catalogue_store.h"
#include "core/status.h"

namespace zc {

namespace {

// Descending, ended by 0.
#define ZC_BUILTIN_RATE(index, rate) rate,
constexpr int32_t kBuiltInRates[] = {ZC_BUILTIN_RATE_LIST(ZC_BUILTIN_RATE) 0};
#undef ZC_BUILTIN_RATE
// The extra element is the closing 0, so a rate added to the list without raising
// ZC_BUILTIN_RATE_COUNT fails to compile.
static_assert(sizeof kBuiltInRates / sizeof kBuiltInRates[0] == ZC_BUILTIN_RATE_COUNT + 1);

// Stored in the handle value when no built-in filter is designated. It cannot be 0, which is the
// handle of room 0.
constexpr int32_t kNoHandle = -1;

// All four values must be readable and equal; a missing or malformed one counts as a mismatch, not
// an error. The speaker model is compared case-sensitively.
bool EntryMatches(HKey entry, int32_t filter_class, int32_t sample_rate, const char* speaker_model,
                  int32_t effect_id) {
    int32_t number = 0;
    if (!ReadLooseNumber(entry, kFilterClassValue, &number) || number != filter_class) return false;
    if (!ReadLooseNumber(entry, kSampleRateValue, &number) || number != sample_rate) return false;
    char model[kStringFieldSize];
    if (!ReadStringField(entry, kSpeakerModelValue, false, model, sizeof(model)) ||
        std::strcmp(model, speaker_model) != 0) {
        return false;
    }
    return ReadLooseNumber(entry, kEffectIdValue, &number) && number == effect_id;
}

// The first catalogue entry, in enumeration order, that matches.
int32_t FindInstalledFilter(int32_t sample_rate, const char* speaker_model, int32_t effect_id,
                            char key[kStringFieldSize]) {
    RegKey catalogue;
    // A catalogue that cannot be opened is treated like an empty one, so UpdateResolvedFilter
    // clears the record instead of reporting a registry error.
    if (OpenCatalogueKey(catalogue, 0) != StatusOk) return StatusNoMatchingFilter;
    for (uint32_t index = 0;; ++index) {
        char name[kEntryNameSize];
        // Set again on each pass, because the call replaces the buffer size with the length of the
        // name it found.
        uint32_t length = sizeof(name);
        uint64_t last_write;
        const int32_t result = host().RegEnumKeyEx(catalogue.get(), index, name, &length, &last_write);
        if (result == kErrorMoreData) continue;  // a name too long to be a filter key
        if (result != kErrorSuccess) break;
        RegKey entry;
        // An entry that does not open is skipped, so it cannot hide a match further on.
        if (OpenCatalogueEntry(name, entry) != StatusOk) continue;
        if (EntryMatches(entry.get(), ZC_FILTER_CLASS_INSTALLED, sample_rate, speaker_model, effect_id)) {
            // length leaves out the terminating zero; the + 1 copies it as well.
            std::memcpy(key, name, length + 1);
            return ResolvedInstalled;
        }
    }
    return StatusNoMatchingFilter;
}

// "{...}" with nothing after the first closing brace.
bool HasFilterKeyForm(const char* key) {
    if (key[0] != '{') return false;
    const char* close = std::strchr(key, '}');
    return close && close[1] == '\0';
}

// Stores first, then resolves through the same open key, since ResolveSelection reads the
// attributes back from the registry. The stored value stays even when resolving finds no filter or
// fails.
template <typename Write>
int32_t SetAttribute(Write write) {
    RegKey key;
    if (OpenSelectionKey(key) != StatusOk) return StatusRegistryError;
    if (write(key.get()) != kErrorSuccess) return StatusRegistryError;
    return UpdateResolvedFilter(key.get());
}

int32_t SetNumberAttribute(const char* name, int32_t value) {
    return SetAttribute([&](HKey key) { return WriteDword(key, name, value); });
}

}  // namespace

// Walks down to the gap that holds the rate, then picks the nearer end. 46000 lies 1900 above
// 44100 and 2000 below 48000, giving 1; 46050 is 1950 from both, and the strict comparison keeps
// 0.
int32_t RateIndex(int32_t rate) {
    const int32_t* table = kBuiltInRates;
    // Also guarantees table[0] > rate for the search below.
    if (rate >= table[0]) return 0;
    int32_t i = 0;
    while (table[i + 1] != 0 && rate < table[i + 1]) ++i;
    // Here table[i] > rate >= table[i + 1], or rate is below the last rate.
    if (table[i + 1] != 0 && rate - table[i + 1] < table[i] - rate) ++i;
    return i;
}

// Room 2 at 44100 has rate index 1, giving 2 + 3 * 1 = 5. Room 0 ignores the rate. The unsigned
// casts keep an overflowing room id well defined.
int32_t BuiltInHandle(int32_t room_id, int32_t sample_rate) {
    if (room_id == 0) return ZC_PASS_THROUGH_HANDLE;
    // ZC_BUILTIN_HANDLE for every room id, wrapping like the 32-bit
    // arithmetic it mirrors.
    return static_cast<int32_t>(ZC_BUILTIN_HANDLE(static_cast<uint32_t>(room_id),
                                                  static_cast<uint32_t>(RateIndex(sample_rate))));
}

// Each read ends the function on any nonzero status, which relies on StatusOk being 0. The outputs
// are untouched until all five reads succeed.
int32_t ResolveSelection(HKey selection_key, int32_t* handle, char key[kStringFieldSize]) {
    int32_t filter_class, room_id, effect_id, sample_rate;
    char speaker_model[kStringFieldSize];
    if (const int32_t s = ReadNumberAttributeIn(selection_key, kFilterClassValue, &filter_class)) return s;
    if (const int32_t s = ReadNumberAttributeIn(selection_key, kRoomIdValue, &room_id)) return s;
    if (const int32_t s = ReadSpeakerModelIn(selection_key, speaker_model)) return s;
    if (const int32_t s = ReadNumberAttributeIn(selection_key, kEffectIdValue, &effect_id)) return s;
    if (const int32_t s = ReadNumberAttributeIn(selection_key, kSampleRateValue, &sample_rate)) return s;

    *handle = kNoHandle;
    key[0] = '\0';
    switch (filter_class) {
        case ZC_FILTER_CLASS_BUILTIN:
            *handle = BuiltInHandle(room_id, sample_rate);
            return ResolvedBuiltIn;
        case ZC_FILTER_CLASS_INSTALLED:
            return FindInstalledFilter(sample_rate, speaker_model, effect_id, key);
        default:
            // An unknown class designates nothing; UpdateResolvedFilter turns this status into
            // StatusRegistryError and leaves the stored record as it was.
            return StatusOk;
    }
}

// The record is a pair, handle and key, of which at most one may designate a filter. It is
// rewritten only when the resolved filter differs from it.
int32_t UpdateResolvedFilter(HKey selection_key) {
    int32_t current_handle;
    if (!ReadLooseNumber(selection_key, kFilterHandleValue, &current_handle)) current_handle = kNoHandle;
    char current_key[kStringFieldSize];
    if (!ReadStringField(selection_key, kFilterKeyValue, false, current_key, sizeof(current_key)))
        current_key[0] = '\0';
    // Clearing both makes the comparisons below fail, so the pair gets repaired: with 5 and "{a}"
    // stored and 5 resolved, 5 and an empty key are written.
    if (current_handle != kNoHandle && current_key[0] != '\0') {
        // Inconsistent: counts as nothing designated.
        current_handle = kNoHandle;
        current_key[0] = '\0';
    }

    int32_t handle = kNoHandle;
    char key[kStringFieldSize] = {};
    const int32_t resolved = ResolveSelection(selection_key, &handle, key);
    switch (resolved) {
        case StatusNoMatchingFilter:
            // Goes on to the writes, so the previous designation does not outlive the attributes
            // it came from.
            handle = kNoHandle;
            key[0] = '\0';
            break;
        case ResolvedBuiltIn:
            // Comparing the handle is enough: a current handle other than -1 implies an empty key
            // after the check above.
            if (handle == current_handle) return StatusSelectionUnchanged;
            break;
        case ResolvedInstalled:
            if (std::strcmp(key, current_key) == 0) return StatusSelectionUnchanged;
            break;
        default:
            return StatusRegistryError;
    }
    if (WriteDword(selection_key, kFilterHandleValue, handle) != kErrorSuccess) return StatusRegistryError;
    if (WriteStringField(selection_key, kFilterKeyValue, key, kStringFieldSize) != kErrorSuccess)
        return StatusRegistryError;
    return resolved == StatusNoMatchingFilter ? StatusNoMatchingFilter : StatusOk;
}

// The return value tells whether the check could be made; the verdict is in valid.
int32_t ValidateSelection(int32_t* valid) {
    *valid = 0;
    // Creates absent values first, so that on a new key the two reads below succeed. A present
    // value of the wrong form is not replaced and still ends in StatusRegistryError.
    if (EnsureSelectionDefaults() != StatusOk) return StatusRegistryError;
    RegKey key;
    if (OpenSelectionKey(key) != StatusOk) return StatusRegistryError;
    int32_t handle;
    char filter_key[kStringFieldSize];
    if (!ReadLooseNumber(key.get(), kFilterHandleValue, &handle) ||
        !ReadStringField(key.get(), kFilterKeyValue, false, filter_key, sizeof(filter_key))) {
        return StatusRegistryError;
    }
    if (handle != kNoHandle) {
        // A built-in filter; with a key beside it the pair is inconsistent.
        if (filter_key[0] == '\0') *valid = 1;
        return StatusOk;
    }
    // The defaults, -1 with an empty key, fail this test and give StatusOk with valid 0. Otherwise
    // the entry only has to open; its values are not compared with the attributes.
    if (HasFilterKeyForm(filter_key)) {
        RegKey entry;
        *valid = OpenCatalogueEntry(filter_key, entry) == StatusOk ? 1 : 0;
    }
    return StatusOk;
}

// These setters do not check the range of value; an unknown class, for example, is stored and
// shows up only when the selection is resolved.
int32_t ChangeFilterClass(int32_t value) { return SetNumberAttribute(kFilterClassValue, value); }
int32_t ChangeSampleRate(int32_t value) { return SetNumberAttribute(kSampleRateValue, value); }
int32_t ChangeRoomID(int32_t value) { return SetNumberAttribute(kRoomIdValue, value); }
int32_t ChangeEffectID(int32_t value) { return SetNumberAttribute(kEffectIdValue, value); }

int32_t ChangeSpeakerModel(const char* value) {
    return SetAttribute([&](HKey key) { return WriteStringField(key, kSpeakerModelValue, value, kStringFieldSize); });
}

}  // namespace zc
