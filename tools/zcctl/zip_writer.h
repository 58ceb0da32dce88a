// SPDX-License-Identifier: MIT
// Packages zcctl writes (pack, import), through minizip's zip API.
#pragma once

#include <ctime>
#include <string>

#include <zip.h>

namespace zcctl {

struct ZipMember {
    std::string name;
    std::string bytes;
    time_t mtime = 0;  // 0 and other dates before 1980 are stored as 1980
};

// A zip being written; without Finish the archive is left unfinished and the
// caller removes it. command names the failures ("pack: cannot add ...").
class ZipWriter {
public:
    ZipWriter(const std::string& path, std::string command);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Deflated at the best compression.
    void Add(const ZipMember& m);
    void Finish();

private:
    zipFile zip_;
    std::string path_;
    std::string command_;
};

}  // namespace zcctl
