// SPDX-License-Identifier: MIT
// The functions of include/zurocontrol.h: exactly what the shared library
// and the DLL export.
#pragma once

#include <string>
#include <vector>

namespace zc::test {

inline const std::vector<std::string> kExportedFunctions = {
    "ZCInitialise",      "ZCUninitialise",          "GetZuroControlVersion", "RegisterChangeCallback",
    "FilterGetClass",    "FilterGetSampleRate",     "FilterGetSpkModel",     "FilterGetRoomID",
    "FilterGetEffectID", "FilterSetClass",          "FilterSetSampleRate",   "FilterSetSpkModel",
    "FilterSetRoomID",   "FilterSetEffectID",       "FilterIsValid",         "InstallFilters",
    "UninstallFilters",  "UninstallFiltersByClass", "THRegisterLoadFilter",  "THRequestCurrentFilter",
};

}  // namespace zc::test
