// SPDX-License-Identifier: MIT
// Every member of a package, read to be written out again (import
// --append). The package is outside input: sizes are the directory's claims
// until the bytes are out, and the whole is bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zip_writer.h"

namespace zcctl {

// The members in archive order, each read whole (exactly its recorded size,
// its CRC-32 matching), together no more than `most` bytes; nullopt with
// the reason otherwise.
std::optional<std::vector<ZipMember>> ReadPackageMembers(const std::string& path, size_t most, std::string* why);

}  // namespace zcctl
