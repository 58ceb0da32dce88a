// SPDX-License-Identifier: MIT
// The functions the shared library and the DLL export: the rows of the
// export list.
#pragma once

#include <string>
#include <vector>

#include "export_list.h"

namespace zc::test {

inline const std::vector<std::string> kExportedFunctions = {
#define ZC_EXPORT_NAME(name, guard, parameters, arguments, internal) #name,
    ZC_EXPORT_LIST(ZC_EXPORT_NAME)
#undef ZC_EXPORT_NAME
};

}  // namespace zc::test
