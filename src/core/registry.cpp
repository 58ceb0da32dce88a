// SPDX-License-Identifier: MIT
#include "core/registry.h"

#include <cstring>
#include <vector>

namespace zc {

bool ReadDword(HKey key, const char* name, int32_t* out) {
    uint32_t type = 0;
    uint32_t size = sizeof(int32_t);
    uint8_t bytes[sizeof(int32_t)];
    if (host().RegQueryValueEx(key, name, &type, bytes, &size) != kErrorSuccess) return false;
    if (type != kRegDword || size != sizeof(int32_t)) return false;
    // Copied only after both checks pass, so a failed read leaves the caller's value as it was.
    std::memcpy(out, bytes, sizeof(int32_t));
    return true;
}

bool ReadLooseNumber(HKey key, const char* name, int32_t* out) {
    // The zeros fill whatever a short value leaves unwritten: a single stored byte 5 reads as 5 on
    // a little-endian machine.
    uint8_t bytes[sizeof(int32_t)] = {0, 0, 0, 0};
    uint32_t size = sizeof(bytes);
    if (host().RegQueryValueEx(key, name, nullptr, bytes, &size) != kErrorSuccess) return false;
    std::memcpy(out, bytes, sizeof(int32_t));
    return true;
}

bool ReadStringField(HKey key, const char* name, bool require_sz, char* out, uint32_t size) {
    uint32_t type = 0;
    uint32_t got = size;
    if (host().RegQueryValueEx(key, name, &type, reinterpret_cast<uint8_t*>(out), &got) != kErrorSuccess)
        return false;
    // The query has already written to out by now, so a caller must not use the buffer after
    // false.
    if (require_sz && type != kRegSz) return false;
    // With size 64, 10 bytes without a zero are ended at out[10], while a full 64 lose their last
    // byte to the terminator at out[63]. An empty value becomes "".
    if (!std::memchr(out, 0, got)) out[got < size ? got : size - 1] = '\0';
    return true;
}

bool ReadTerminatedString(HKey key, const char* name, char* out, uint32_t size) {
    uint32_t type = 0;
    uint32_t got = size;
    if (host().RegQueryValueEx(key, name, &type, reinterpret_cast<uint8_t*>(out), &got) != kErrorSuccess)
        return false;
    if (type != kRegSz) return false;
    if (std::memchr(out, 0, got)) return true;
    // Unlike ReadStringField, this refuses a full unterminated value, so a path is never silently
    // cut short.
    if (got >= size) return false;  // no room left for the terminator
    out[got] = '\0';
    return true;
}

int32_t WriteDword(HKey key, const char* name, int32_t value) {
    uint8_t bytes[sizeof(int32_t)];
    std::memcpy(bytes, &value, sizeof(bytes));
    return host().RegSetValueEx(key, name, kRegDword, bytes, sizeof(bytes));
}

int32_t WriteStringField(HKey key, const char* name, const char* text, uint32_t size) {
    std::vector<uint8_t> field(size, 0);
    // size must be at least 1, or size - 1 wraps around. Stopping there keeps the last byte zero.
    const size_t length = strnlen(text, size - 1);
    std::memcpy(field.data(), text, length);
    return host().RegSetValueEx(key, name, kRegSz, field.data(), size);
}

}  // namespace zc
