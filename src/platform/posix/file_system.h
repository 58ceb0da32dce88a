// SPDX-License-Identifier: MIT
// File system services of the POSIX host: the current directory, the
// directory search and the lexical full path, with Win32 return conventions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/posix/handle_table.h"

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

// The directory searches of one host behind their handles.
class FileSearches {
public:
    ~FileSearches() { handles_.Clear(); }

    int32_t FindFirst(const char* pattern, char name[kMaxPath], HFind* out);
    int32_t FindNext(HFind find, char name[kMaxPath]);
    int32_t Close(HFind find);

private:
    HandleTable<FindResult, HFind> handles_;
};

}  // namespace zc::posix
