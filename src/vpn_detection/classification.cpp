#include "vpn_detection/classification.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dns/netsh_output.hpp"
#include "util/text.hpp"

namespace vantrel::vpn_detection {

std::string_view to_string(NetworkLocation location) {
    switch (location) {
        case NetworkLocation::Internal: return "Internal";
        case NetworkLocation::External: return "External";
        case NetworkLocation::Unknown: break;
    }
    return "Unknown";
}

ProbeServers collect_probe_servers(const registry::OriginalDnsSettings& settings) {
    ProbeServers result;
    bool saw_proxy = false;
    bool saw_other = false;
    const auto take = [&](const std::vector<std::string>& servers, std::string_view proxy) {
        for (const std::string& server : servers) {
            // Windows' fec0:0:0:ffff::1%1 and its siblings stand for "no IPv6 DNS": nothing
            // answers there, and a probe that reached them would only wait out its time.
            if (server.empty() || dns::is_ipv6_dns_placeholder(server)) {
                continue;
            }
            if (server == proxy) {
                saw_proxy = true;
                continue;
            }
            result.dns_servers.push_back(server);
            saw_other = true;
        }
    };
    take(settings.ipv4_dns, kProxyIpv4);
    take(settings.ipv6_dns, kProxyIpv6);
    result.is_proxy_only = saw_proxy && !saw_other;
    if (result.is_proxy_only) {
        // Probing through the proxy shows whether protection is in place and working.
        result.dns_servers = {std::string(kProxyIpv4)};
    }
    return result;
}

namespace {

// 172.16.0.0/12 as the sixteen prefixes "172.16." to "172.31.".
bool is_private_172(std::string_view address) {
    for (int second = 16; second <= 31; ++second) {
        if (address.starts_with(fmt::format("172.{}.", second))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool is_internal_dns_server(std::string_view address) {
    if (address.starts_with("10.") || address.starts_with("192.168.") || is_private_172(address) ||
        address.starts_with("169.254.")) {
        return true;
    }
    return util::starts_with_ignoring_case(address, "fe80:") || util::starts_with_ignoring_case(address, "fc") ||
           util::starts_with_ignoring_case(address, "fd");
}

bool has_internal_dns(const std::vector<std::string>& dns_servers) {
    return std::any_of(dns_servers.begin(), dns_servers.end(),
                       [](const std::string& server) { return is_internal_dns_server(server); });
}

}  // namespace vantrel::vpn_detection
