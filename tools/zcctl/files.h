// SPDX-License-Identifier: MIT
// Files zcctl writes: complete or not at all.
#pragma once

#include <string>

namespace zcctl {

// A temporary file beside target, with the permissions a new file would
// get, renamed over target once complete and removed if it never is.
class ReplacementFile {
public:
    explicit ReplacementFile(const std::string& target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    const std::string& path() const { return path_; }
    // Throws Failure when the file cannot be written or renamed.
    void Write(const void* data, size_t size);
    void Commit();

private:
    std::string target_;
    std::string path_;
};

}  // namespace zcctl
