// SPDX-License-Identifier: MIT
#include "package_members.h"

#include <unzip.h>

#include <ctime>

namespace zcctl {

namespace {

// Records the reason and returns the empty result in one step, so each failure in
// ReadPackageMembers is a single return. why is written through unconditionally and must point to
// a string.
std::optional<std::vector<ZipMember>> Fail(std::string* why, std::string text) {
    *why = std::move(text);
    return std::nullopt;
}

// minizip gives the full year where struct tm counts from 1900, so 2024 becomes 124; its months
// already start at 0. The fields are taken as local time, and tm_isdst = -1 leaves mktime to work
// out whether summer time applied.
time_t TimeOf(const tm_unz& d) {
    struct tm t {};
    t.tm_sec = static_cast<int>(d.tm_sec);
    t.tm_min = static_cast<int>(d.tm_min);
    t.tm_hour = static_cast<int>(d.tm_hour);
    t.tm_mday = static_cast<int>(d.tm_mday);
    t.tm_mon = static_cast<int>(d.tm_mon);
    t.tm_year = static_cast<int>(d.tm_year) - 1900;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

}  // namespace

std::optional<std::vector<ZipMember>> ReadPackageMembers(const std::string& path, size_t most, std::string* why) {
    unzFile zip = unzOpen(path.c_str());
    if (!zip) return Fail(why, "cannot open " + path + " as a package (a zip archive)");
    // Closes the archive on each return below, early failures included.
    struct Closer {
        unzFile zip;
        ~Closer() { unzClose(zip); }
    } closer{zip};
    std::vector<ZipMember> members;
    size_t total = 0;
    for (int step = unzGoToFirstFile(zip); step != UNZ_END_OF_LIST_OF_FILE; step = unzGoToNextFile(zip)) {
        unz_file_info info{};
        if (step != UNZ_OK || unzGetCurrentFileInfo(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return Fail(why, "cannot read the member list of " + path);
        // The first call only reported the name's length; the second one fills the name in.
        std::string name(info.size_filename, '\0');
        if (unzGetCurrentFileInfo(zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            return Fail(why, "cannot read the member list of " + path);
        // total never exceeds most, so the subtraction cannot wrap as total plus a huge claimed
        // size could. With most 100 and total 60, a member of 50 fails since 50 > 40. Testing
        // before the resize keeps a false size from causing a large allocation.
        if (info.uncompressed_size > most - total)
            return Fail(why, path + " holds more than the " + std::to_string(most >> 20) +
                                 " MiB a package is rewritten with");
        ZipMember m;
        m.name = name;
        m.mtime = TimeOf(info.tmu_date);
        m.bytes.resize(info.uncompressed_size);
        total += m.bytes.size();
        if (unzOpenCurrentFile(zip) != UNZ_OK) return Fail(why, "cannot read member " + name + " of " + path);
        const int got =
            m.bytes.empty() ? 0 : unzReadCurrentFile(zip, m.bytes.data(), static_cast<unsigned>(m.bytes.size()));
        // The member must end exactly at its recorded size: this extra read has to return 0, as a
        // positive result means more data and a negative one an error.
        char extra = 0;
        const int more = unzReadCurrentFile(zip, &extra, 1);
        // Closing checks the CRC-32 once the member has been read to its end.
        const bool intact = unzCloseCurrentFile(zip) == UNZ_OK;
        if (got < 0 || static_cast<size_t>(got) != m.bytes.size() || more != 0 || !intact)
            return Fail(why, "member " + name + " of " + path + " cannot be read whole");
        members.push_back(std::move(m));
    }
    return members;
}

}  // namespace zcctl
