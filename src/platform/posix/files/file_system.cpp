// SPDX-License-Identifier: MIT
#include "platform/posix/files/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/ascii.h"
#include "platform/posix/process/native_error.h"

namespace zc::posix {

namespace {

bool Cwd(std::string* out) {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return false;
    out->assign(cwd);
    std::free(cwd);
    return true;
}

bool LessFolded(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char x = FoldUpper(a[i]);
        char y = FoldUpper(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;  // names differing only in case: a fixed order all the same
}

}  // namespace

uint32_t CopyOut(const std::string& text, uint32_t size, char* buffer) {
    if (!buffer || text.size() + 1 > size) return static_cast<uint32_t>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<uint32_t>(text.size());
}

uint32_t CurrentDirectory(uint32_t size, char* buffer) {
    std::string cwd;
    if (!Cwd(&cwd)) return 0;
    return CopyOut(cwd, size, buffer);
}

int32_t ChangeDirectory(const char* path) {
    if (!path || !*path) return kErrorInvalidParameter;
    if (chdir(path) == 0) return kErrorSuccess;
    // SetCurrentDirectory names a file where a directory belongs so.
    return errno == ENOTDIR ? kErrorDirectory : ErrorFromErrno(errno);
}

uint32_t FullPathName(const char* name, uint32_t size, char* buffer) {
    if (!name || !*name) return 0;
    std::string joined;
    if (name[0] != '/') {
        if (!Cwd(&joined)) return 0;
        joined += '/';
    }
    joined += name;

    // Lexical: "." and ".." and doubled slashes fold away without asking the
    // file system; a trailing slash is kept, as Windows keeps a trailing
    // backslash.
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string full;
    for (std::string_view part : parts) {
        full += '/';
        full += part;
    }
    if (full.empty()) full.push_back('/');
    else if (joined.back() == '/') full += '/';
    return CopyOut(full, size, buffer);
}

int32_t FindMatches(const char* pattern, std::unique_ptr<FindResult>* out) {
    if (!pattern) return kErrorInvalidParameter;
    std::string_view text = pattern;
    size_t slash = text.find_last_of('/');
    std::string directory = slash == std::string_view::npos ? "." : std::string(text.substr(0, slash + 1));
    std::string match(slash == std::string_view::npos ? text : text.substr(slash + 1));
    if (match.empty()) return kErrorFileNotFound;

    DIR* dir = opendir(directory.c_str());
    // A search of a directory that is not there finds no path.
    if (!dir) return errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : ErrorFromErrno(errno);
    auto result = std::make_unique<FindResult>();
    while (dirent* entry = readdir(dir)) {
        size_t length = std::strlen(entry->d_name);
        if (length >= kMaxPath) continue;  // cannot be handed out in a MAX_PATH buffer
        if (fnmatch(match.c_str(), entry->d_name, FNM_CASEFOLD) == 0) result->names.emplace_back(entry->d_name);
    }
    closedir(dir);
    if (result->names.empty()) return kErrorFileNotFound;
    std::sort(result->names.begin(), result->names.end(), LessFolded);
    *out = std::move(result);
    return kErrorSuccess;
}

int32_t TakeNext(FindResult& find, char name[kMaxPath]) {
    if (find.next >= find.names.size()) return kErrorNoMoreFiles;
    const std::string& next = find.names[find.next++];
    std::memcpy(name, next.c_str(), next.size() + 1);
    return kErrorSuccess;
}

int32_t FileSystem::FindFirstFile(const char* pattern, char name[kMaxPath], HFind* out) {
    if (!out || !name) return kErrorInvalidParameter;
    *out = nullptr;
    std::unique_ptr<FindResult> result;
    int32_t rc = FindMatches(pattern, &result);
    if (rc != kErrorSuccess) return rc;
    TakeNext(*result, name);
    *out = handles_.Add(std::shared_ptr<FindResult>(std::move(result)));
    return kErrorSuccess;
}

int32_t FileSystem::FindNextFile(HFind find, char name[kMaxPath]) {
    std::shared_ptr<FindResult> result = handles_.Find(find);
    if (!result) return kErrorInvalidHandle;
    if (!name) return kErrorInvalidParameter;
    return TakeNext(*result, name);
}

int32_t FileSystem::FindClose(HFind find) { return handles_.Take(find) ? kErrorSuccess : kErrorInvalidHandle; }

}  // namespace zc::posix
