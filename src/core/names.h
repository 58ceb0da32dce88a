// SPDX-License-Identifier: MIT
// The names, paths and limits of the library's state, in one place: the
// registry keys and values, the named mutex, the start-up scan, the package
// format. The registry's own limits are the host's (host/host.h).
#pragma once

#include <cstdint>

#include "host/host.h"

namespace zc {

// ---- Registry keys --------------------------------------------------------------
// Below HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE alike.
inline constexpr char kProductKeyPath[] = "Software\\Zuro\\ZuroControl\\1.0";
// The per-user selection, below HKEY_CURRENT_USER.
inline constexpr char kSelectionKeyPath[] = "Software\\Zuro\\ZuroControl\\1.0\\TavinHph\\Selected";
// The machine-wide catalogue, below HKEY_LOCAL_MACHINE.
inline constexpr char kCatalogueKeyPath[] = "Software\\Zuro\\ZuroControl\\1.0\\Filters";

// ---- Selection values ---------------------------------------------------------
inline constexpr char kFilterClassValue[] = "FilterClass";
inline constexpr char kSampleRateValue[] = "SampleRate";
inline constexpr char kSpeakerModelValue[] = "SpeakerModel";
inline constexpr char kRoomIdValue[] = "RoomID";
inline constexpr char kEffectIdValue[] = "EffectID";
inline constexpr char kFilterHandleValue[] = "FilterHandle";
inline constexpr char kFilterKeyValue[] = "FilterKey";
// Selection REG_SZ values are stored as exactly this many bytes.
inline constexpr uint32_t kStringFieldSize = 64;

// ---- Catalogue entries --------------------------------------------------------
// The values the library reads besides the selection's four.
inline constexpr char kPackagePathValue[] = "ZCFPath";
inline constexpr char kMemberPathValue[] = "FilePath";
// Entry names read by walks fit 64 bytes with the terminator.
inline constexpr uint32_t kEntryNameSize = 64;
// "ZCFPath" and "FilePath" are read into buffers of this size.
inline constexpr uint32_t kPathValueSize = 260;
// Section names of descriptions, braces included, are held in a buffer of
// this size.
inline constexpr uint32_t kSectionNameSize = kMaxPath;

// ---- Processes ------------------------------------------------------------------
// The registry mutex every process of every user of the library shares.
inline constexpr char kRegistryMutexName[] = "ZCRegMutex";
// The interface version GetZuroControlVersion reads.
inline constexpr char kInterfaceVersion[] = "1.0";

// ---- Packages -----------------------------------------------------------------
// A start installs the packages of the current directory and of this
// sub-directory of it.
inline constexpr char kFiltersDirectory[] = "Filters";
inline constexpr char kPackagePattern[] = "*.zcf";
inline constexpr char kVersionMember[] = "Version.txt";
// A member whose name holds one of these, case as given, is a description.
inline constexpr char kDescriptionMarker[] = ".zuf";
inline constexpr char kDescriptionMarkerUpper[] = ".ZUF";

}  // namespace zc
