#pragma once

// Reading an interface's DNS settings from what Windows keeps for it, without any tool
// output: the adapter list of the IP helper and the interface's Tcpip and Tcpip6
// registry values. Nothing here depends on the display language or a code page.
// Pure functions, so every rule is checked against fixtures.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_info.hpp"
#include "registry/storage_format.hpp"

namespace vantrel::dns {

// The servers of a NameServer or DhcpNameServer value, in order: Windows separates
// them with commas (NameServer) or blanks (DhcpNameServer).
[[nodiscard]] std::vector<std::string> split_server_list(std::string_view value);

// The interface's settings from its registry view, per family: a NameServer that
// names servers is a static setting; otherwise (empty, absent, or no Tcpip6 key at
// all) the family is on DHCP, its current servers DhcpNameServer (IPv4) or the
// adapter's IPv6 DNS servers without Windows' fec0: placeholders (IPv6).
//
// The record holds one origin for both families, and a static restoration switches a
// family without saved servers to DHCP: so where one family is static and the other
// on DHCP, the DHCP family's servers are left out (they were never typed in, and
// restoring them as static would pin them on the next network).
//
// Nothing when the Tcpip key could not be read or holds neither NameServer nor
// DhcpNameServer: the caller then reads netsh output.
[[nodiscard]] std::optional<registry::OriginalDnsSettings> settings_from_registry(
    const platform::InterfaceEntry& adapter, const std::optional<platform::TcpipDnsValues>& tcpip,
    const std::optional<platform::TcpipDnsValues>& tcpip6);

// Connection names of the adapters that are up, loopback excluded, in the system's order.
[[nodiscard]] std::vector<std::string> active_interface_names(const std::vector<platform::InterfaceEntry>& adapters);

}  // namespace vantrel::dns
