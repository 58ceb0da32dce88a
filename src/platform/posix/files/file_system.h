// SPDX-License-Identifier: MIT
// File system services of the POSIX host: the current directory, the
// directory search and the lexical full path, with Win32 return conventions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/posix/process/handle_table.h"

namespace zc::posix {

// Win32 convention: the length without the terminator when text fits in
// size bytes with it, else the size needed with the terminator.
uint32_t CopyOut(const std::string& text, uint32_t size, char* buffer);

uint32_t CurrentDirectory(uint32_t size, char* buffer);
int32_t ChangeDirectory(const char* path);
uint32_t FullPathName(const char* name, uint32_t size, char* buffer);

// The matches of one search, sorted, taken one by one.
struct FindResult {
    std::vector<std::string> names;
    size_t next = 0;
};

// Lists the directory named by pattern's directory part (the current one
// when it has none), keeping the names the pattern's last part matches
// without regard to ASCII case. kErrorFileNotFound when nothing matches.
int32_t FindMatches(const char* pattern, std::unique_ptr<FindResult>* out);
// Copies the next name; kErrorNoMoreFiles past the last.
int32_t TakeNext(FindResult& find, char name[kMaxPath]);

// The file system's host operations, named and typed as the host's
// (host/host.h), with the directory searches of one host behind their
// handles.
class FileSystem {
public:
    ~FileSystem() { handles_.Clear(); }

    uint32_t GetCurrentDirectory(uint32_t size, char* buffer) { return CurrentDirectory(size, buffer); }
    int32_t SetCurrentDirectory(const char* path) { return ChangeDirectory(path); }
    int32_t FindFirstFile(const char* pattern, char name[kMaxPath], HFind* out);
    int32_t FindNextFile(HFind find, char name[kMaxPath]);
    int32_t FindClose(HFind find);
    uint32_t GetFullPathName(const char* name, uint32_t size, char* buffer) { return FullPathName(name, size, buffer); }

private:
    HandleTable<FindResult, HFind> handles_;
};

}  // namespace zc::posix
