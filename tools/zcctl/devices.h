// SPDX-License-Identifier: MIT
// The per-user table of output devices and the selection each one plays:
// one key per device below "Software\Zuro\ZuroControl\1.0\TavinHph\Devices",
// a sibling of the selection key, which keeps its own contents. zcctl
// device reads and writes it; zurocontrol-sink applies an entry through
// `zcctl device apply` when its output reaches that device.
//
// A device is named by PipeWire's node.name, which anything on the
// machine can choose: it is escaped into a key name (the store folds case
// and splits paths at backslashes) and kept exactly in the entry's "Name".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zcctl {

inline constexpr char kDevicesKeyPath[] = "Software\\Zuro\\ZuroControl\\1.0\\TavinHph\\Devices";

// Longest device name accepted: its escaped form must fit a key name.
struct DeviceChoice {
    std::string name;         // node.name, exactly
    std::string description;  // what people are shown, e.g. "Built-in Audio Analog Stereo"
    int32_t filter_class = 0;
    std::string speaker;
    int32_t room = 0;
    int32_t effect = 0;
};

// The key name of a device: bytes outside printable ASCII, upper-case
// letters, '%' and '\' as %XX (upper-case hex). nullopt for an empty name
// or one whose key name would pass the store's limit of 255.
std::optional<std::string> DeviceKeyName(const std::string& device);

// Entries in the store's order. An entry whose values are missing, of the
// wrong type, or whose Name does not give its key name back is skipped and
// named in `skipped` (when given).
std::vector<DeviceChoice> ListDevices(std::vector<std::string>* skipped = nullptr);
std::optional<DeviceChoice> FindDevice(const std::string& device);
// Throw Failure on a name that cannot be a key or on a store error.
void StoreDevice(const DeviceChoice& choice);
bool ForgetDevice(const std::string& device);  // false: there was no entry

}  // namespace zcctl
