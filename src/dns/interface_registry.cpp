#include "dns/interface_registry.hpp"

#include "dns/netsh_output.hpp"

namespace vantrel::dns {

namespace {

constexpr std::string_view kSeparators = ", \t\r\n";

struct FamilyView {
    bool is_static = false;
    std::vector<std::string> servers;
};

FamilyView ipv4_view(const platform::TcpipDnsValues& values) {
    std::vector<std::string> typed = split_server_list(values.name_server.value_or(""));
    if (!typed.empty()) {
        return {true, std::move(typed)};
    }
    return {false, split_server_list(values.dhcp_name_server.value_or(""))};
}

FamilyView ipv6_view(const platform::InterfaceEntry& adapter, const std::optional<platform::TcpipDnsValues>& values) {
    std::vector<std::string> typed = split_server_list(values ? values->name_server.value_or("") : "");
    if (!typed.empty()) {
        return {true, std::move(typed)};
    }
    FamilyView view;
    for (const std::string& server : adapter.dns_servers) {
        if (server.find(':') != std::string::npos && !is_ipv6_dns_placeholder(server)) {
            view.servers.push_back(server);
        }
    }
    return view;
}

}  // namespace

std::vector<std::string> split_server_list(std::string_view value) {
    std::vector<std::string> servers;
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = value.find_first_not_of(kSeparators, pos);
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = value.find_first_of(kSeparators, start);
        if (end == std::string_view::npos) {
            end = value.size();
        }
        servers.emplace_back(value.substr(start, end - start));
        pos = end;
    }
    return servers;
}

std::optional<registry::OriginalDnsSettings> settings_from_registry(
    const platform::InterfaceEntry& adapter, const std::optional<platform::TcpipDnsValues>& tcpip,
    const std::optional<platform::TcpipDnsValues>& tcpip6) {
    // A key without either value says nothing about DNS (Wine's empty keys, an adapter
    // Windows never configured): the caller asks netsh instead.
    if (!tcpip || (!tcpip->name_server && !tcpip->dhcp_name_server)) {
        return std::nullopt;
    }
    FamilyView ipv4 = ipv4_view(*tcpip);
    FamilyView ipv6 = ipv6_view(adapter, tcpip6);
    registry::OriginalDnsSettings settings;
    settings.is_dhcp = !ipv4.is_static && !ipv6.is_static;
    if (settings.is_dhcp || ipv4.is_static) {
        settings.ipv4_dns = std::move(ipv4.servers);
    }
    if (settings.is_dhcp || ipv6.is_static) {
        settings.ipv6_dns = std::move(ipv6.servers);
    }
    return settings;
}

std::vector<std::string> active_interface_names(const std::vector<platform::InterfaceEntry>& adapters) {
    std::vector<std::string> names;
    for (const platform::InterfaceEntry& adapter : adapters) {
        if (adapter.up && !adapter.loopback) {
            names.push_back(adapter.name);
        }
    }
    return names;
}

}  // namespace vantrel::dns
