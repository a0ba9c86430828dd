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
    std::string name;  // the connection name netsh accepts ("Ethernet", "Wi-Fi 2")
    std::string description;  // the driver's description; empty where the system has none

    bool operator==(const NetworkAdapter&) const = default;
};

// Every adapter the system lists, with connection name and description.
[[nodiscard]] Result<std::vector<NetworkAdapter>> network_adapters();

// One adapter as the IP helper lists it (GetAdaptersAddresses), for the interface
// listing and the reading of its DNS servers.
struct InterfaceEntry {
    std::string name;  // FriendlyName: the connection name, exact
    std::string description;  // the driver's description
    std::string guid;  // AdapterName, "{...}": the key of its Tcpip and Tcpip6 values; empty: none
    bool up = false;  // IfOperStatusUp
    bool loopback = false;  // a software loopback interface
    // The DNS servers the adapter uses now (FirstDnsServerAddress), both families, in
    // the system's order; an IPv6 text carries its zone ("%12") where it has one.
    std::vector<std::string> dns_servers;

    bool operator==(const InterfaceEntry&) const = default;
};

// Which of the two interface keys: Tcpip (IPv4) or Tcpip6 (IPv6).
enum class TcpipKey { Tcpip, Tcpip6 };

// The DNS values of one interface under
// HKLM\SYSTEM\CurrentControlSet\Services\Tcpip[6]\Parameters\Interfaces\{GUID}.
// An absent value is nothing; a value that is there but empty is an empty text.
struct TcpipDnsValues {
    std::optional<std::string> name_server;  // NameServer: the servers typed in by hand
    std::optional<std::string> dhcp_name_server;  // DhcpNameServer: what DHCP handed out

    bool operator==(const TcpipDnsValues&) const = default;
};

// What the system says about its network interfaces, as a seam: the DNS code and the
// network monitor take it by reference, so tests can stand in for the system.
class NetworkInfo {
public:
    virtual ~NetworkInfo() = default;
    // Every adapter, in the order the system gives them. An error when the list cannot
    // be read (on Linux: no simulated machine, or one without an adapter list).
    [[nodiscard]] virtual Result<std::vector<InterfaceEntry>> interfaces() = 0;
    // The DNS values of an adapter's key; nothing when the key cannot be opened.
    [[nodiscard]] virtual std::optional<TcpipDnsValues> tcpip_dns_values(const std::string& guid, TcpipKey key) = 0;
};

// The system's own: the IP helper and the registry on Windows, the simulated machine on
// Linux. Short system calls, made inline.
[[nodiscard]] NetworkInfo& system_network_info();

}  // namespace vantrel::platform
