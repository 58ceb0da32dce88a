// SPDX-License-Identifier: MIT
// <windows.h> for the Win32 host and its test support. The header maps
// names such as RegCreateKeyEx or CreateMutex to their A/W forms by macro;
// those are also the names of zc::Host's methods, so the macros go. Code
// here calls the single-byte (A) functions by their full names.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef RegCreateKeyEx
#undef RegOpenKeyEx
#undef RegOpenKey
#undef RegQueryValueEx
#undef RegSetValueEx
#undef RegDeleteValue
#undef RegEnumKeyEx
#undef RegEnumKey
#undef RegEnumValue
#undef RegDeleteKey
#undef CreateMutex
#undef CreateEvent
#undef GetCurrentDirectory
#undef SetCurrentDirectory
#undef FindFirstFile
#undef FindNextFile
#undef GetFullPathName
