#pragma once

// How one network interface is classified before and after the location probe: the
// location values, the per-interface record the probe fills in, and the pure rules that
// pick the servers to probe through and recognise internal DNS servers.

#include <string>
#include <string_view>
#include <vector>

#include "dns/proxy_addresses.hpp"
#include "registry/storage_format.hpp"

namespace vantrel::vpn_detection {

// Where an interface (or the machine) is; the order is fixed.
enum class NetworkLocation { Internal, External, Unknown };

// "Internal", "External" or "Unknown", as log lines show it.
[[nodiscard]] std::string_view to_string(NetworkLocation location);

// The classification and probe result of one interface.
struct InterfaceLocation {
    std::string name;  // connection name
    std::vector<std::string> dns_servers;  // the servers probed through; ["127.0.0.1"] when proxy-only
    bool has_internal_dns = false;  // always true for a VPN, always false when proxy-only
    bool is_vpn = false;
    NetworkLocation location = NetworkLocation::Unknown;

    bool operator==(const InterfaceLocation&) const = default;
};

// The local proxy's own addresses.
using dns::kProxyIpv4;
using dns::kProxyIpv6;

struct ProbeServers {
    std::vector<std::string> dns_servers;
    bool is_proxy_only = false;

    bool operator==(const ProbeServers&) const = default;
};

// The servers to send the probe through: IPv4 then IPv6 in the system's order, empty
// texts, Windows' fec0: placeholders and the proxy's own addresses left out. An interface set to nothing but the
// proxy is probed through the proxy, so its list is exactly ["127.0.0.1"].
[[nodiscard]] ProbeServers collect_probe_servers(const registry::OriginalDnsSettings& settings);

// Whether an address text lies in a private or link-local range. Decided on the text by
// its prefix, not on a parsed address: "10." needs its dot, and any text that begins
// with fc or fd counts.
[[nodiscard]] bool is_internal_dns_server(std::string_view address);

// Whether some server of the list is internal.
[[nodiscard]] bool has_internal_dns(const std::vector<std::string>& dns_servers);

}  // namespace vantrel::vpn_detection
