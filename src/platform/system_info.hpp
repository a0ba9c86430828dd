#pragma once

// What the system says about itself: the version query, two values of the
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion" registry key, the computer name and
// the network adapters. On Linux these come from the simulated machine
// ($VANTREL_SIM_ROOT/machine.json) or, without one, from the Linux host itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/agent_error.hpp"

namespace vantrel::platform {

// VER_PLATFORM_WIN32_NT: every Windows the agent supports.
inline constexpr std::uint32_t kPlatformWin32Nt = 2;

struct OsVersion {
    std::uint32_t platform_id = 0;
    std::uint32_t major = 0;
    std::uint32_t build = 0;

    bool operator==(const OsVersion&) const = default;
};

// The version query (GetVersionExW). A Windows error with the system's code when it fails.
[[nodiscard]] Result<OsVersion> query_os_version();

// Room for "EditionID": 512 bytes, as 256 UTF-16 code units.
inline constexpr std::size_t kEditionIdUnits = 256;

// The "EditionID" value as the whole zero-filled 256-unit buffer it was read into,
// whatever its registry type; nothing when the key or value cannot be read or the
// value does not fit.
[[nodiscard]] std::optional<std::u16string> read_edition_id();

// The "InstallDate" value read as 4 bytes, whatever its registry type; nothing when
// the key or value cannot be read or the value is longer.
[[nodiscard]] std::optional<std::uint32_t> read_install_date();

// The physical DNS host name, case kept. Io error when the system call fails, Windows
// error when the name is not valid UTF-16.
[[nodiscard]] Result<std::string> computer_name();

struct NetworkAdapter {
    std::string name;         // the connection name netsh accepts ("Ethernet", "Wi-Fi 2")
    std::string description;  // the driver's description; empty where the system has none

    bool operator==(const NetworkAdapter&) const = default;
};

// Every adapter the system lists, with connection name and description.
[[nodiscard]] Result<std::vector<NetworkAdapter>> network_adapters();

}  // namespace vantrel::platform
