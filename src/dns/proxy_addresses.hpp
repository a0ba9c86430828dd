#pragma once

// The local proxy's own addresses, exactly as netsh writes them and as the interface
// settings show them, and the two ways of asking whether an interface uses them.

#include <algorithm>
#include <string_view>
#include <vector>

#include "registry/storage_format.hpp"

namespace vantrel::dns {

inline constexpr std::string_view kProxyIpv4 = "127.0.0.1";
inline constexpr std::string_view kProxyIpv6 = "::1";

namespace detail {
inline bool lists(const std::vector<std::string>& servers, std::string_view address) {
    return std::find(servers.begin(), servers.end(), address) != servers.end();
}
}  // namespace detail

// Either family holds a proxy address: something of ours is on the interface and has
// to be undone, and the settings are not the user's own.
[[nodiscard]] inline bool holds_proxy_address(const registry::OriginalDnsSettings& settings) {
    return detail::lists(settings.ipv4_dns, kProxyIpv4) || detail::lists(settings.ipv6_dns, kProxyIpv6);
}

// The interface is wholly at the proxy: IPv4 at 127.0.0.1, and IPv6 at ::1 whenever it
// lists IPv6 servers at all. A `::1` left behind by a restoration that did not finish
// is not this.
[[nodiscard]] inline bool points_wholly_at_proxy(const registry::OriginalDnsSettings& settings) {
    return detail::lists(settings.ipv4_dns, kProxyIpv4) &&
           (settings.ipv6_dns.empty() || detail::lists(settings.ipv6_dns, kProxyIpv6));
}

}  // namespace vantrel::dns
