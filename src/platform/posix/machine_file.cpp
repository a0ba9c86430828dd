#include "platform/posix/machine_file.hpp"

#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace vantrel::platform {

namespace {

using nlohmann::json;

std::optional<std::string> string_member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::uint32_t> u32_member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<OsVersion> version_member(const json& machine) {
    const auto it = machine.find("version");
    if (it == machine.end() || !it->is_object()) {
        return std::nullopt;
    }
    const auto platform_id = u32_member(*it, "platform_id");
    const auto major = u32_member(*it, "major");
    const auto build = u32_member(*it, "build");
    if (!platform_id || !major || !build) {
        return std::nullopt;
    }
    return OsVersion{.platform_id = *platform_id, .major = *major, .build = *build};
}

std::optional<TcpipDnsValues> tcpip_member(const json& adapter, const char* key) {
    const auto it = adapter.find(key);
    if (it == adapter.end() || !it->is_object()) {
        return std::nullopt;
    }
    return TcpipDnsValues{.name_server = string_member(*it, "NameServer"),
                          .dhcp_name_server = string_member(*it, "DhcpNameServer")};
}

std::vector<std::string> split_servers(std::string_view text) {
    std::vector<std::string> servers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(", \t", pos);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(text.find_first_of(", \t", start), text.size());
        servers.emplace_back(text.substr(start, end - start));
        pos = end;
    }
    return servers;
}

// The servers a family uses now, as FirstDnsServerAddress lists them: the static ones
// when NameServer holds any, else what DHCP handed out.
std::vector<std::string> current_servers(const std::optional<TcpipDnsValues>& values,
                                         const std::vector<std::string>& dhcp_servers) {
    if (!values) {
        return {};
    }
    std::vector<std::string> servers = split_servers(values->name_server.value_or(""));
    if (!servers.empty()) {
        return servers;
    }
    return dhcp_servers;
}

bool mentions_loopback(std::string_view text) { return util::ascii_lower(text).find("loopback") != std::string::npos; }

std::optional<std::vector<SimulatedInterface>> interfaces_member(const json& machine) {
    const auto it = machine.find("adapters");
    if (it == machine.end() || !it->is_array()) {
        return std::nullopt;
    }
    std::vector<SimulatedInterface> interfaces;
    for (const json& entry : *it) {
        if (!entry.is_object()) {
            continue;
        }
        auto name = string_member(entry, "name");
        if (!name) {
            continue;
        }
        SimulatedInterface adapter;
        adapter.entry.name = std::move(*name);
        adapter.entry.description = string_member(entry, "description").value_or("");
        adapter.entry.guid = string_member(entry, "guid").value_or("");
        const auto up = entry.find("up");
        adapter.entry.up = up == entry.end() || !up->is_boolean() || up->get<bool>();
        adapter.entry.loopback = mentions_loopback(adapter.entry.description);
        if (!adapter.entry.guid.empty()) {
            adapter.tcpip = tcpip_member(entry, "tcpip");
            adapter.tcpip6 = tcpip_member(entry, "tcpip6");
        }
        std::vector<std::string> dhcp_ipv6;
        if (const auto servers = entry.find("dhcp_ipv6_servers"); servers != entry.end() && servers->is_array()) {
            for (const json& server : *servers) {
                if (server.is_string()) {
                    dhcp_ipv6.push_back(server.get<std::string>());
                }
            }
        }
        const std::vector<std::string> dhcp_ipv4 =
            adapter.tcpip ? split_servers(adapter.tcpip->dhcp_name_server.value_or("")) : std::vector<std::string>{};
        adapter.entry.dns_servers = current_servers(adapter.tcpip, dhcp_ipv4);
        for (std::string& server : current_servers(adapter.tcpip6, dhcp_ipv6)) {
            adapter.entry.dns_servers.push_back(std::move(server));
        }
        interfaces.push_back(std::move(adapter));
    }
    return interfaces;
}

}  // namespace

Result<SimulatedMachine> parse_machine_file(std::string_view text) {
    json machine;
    try {
        machine = json::parse(text);
    } catch (const json::exception& error) {
        return fail(AgentError::serialization(error.what()));
    }
    if (!machine.is_object()) {
        return fail(AgentError::serialization("machine file is not a JSON object"));
    }
    SimulatedMachine parsed;
    parsed.computer_name = string_member(machine, "computer_name");
    parsed.version = version_member(machine);
    if (const auto registry = machine.find("registry"); registry != machine.end() && registry->is_object()) {
        parsed.edition_id = string_member(*registry, "EditionID");
        parsed.install_date = u32_member(*registry, "InstallDate");
    }
    parsed.interfaces = interfaces_member(machine);
    if (parsed.interfaces) {
        // The adapter list is the same adapters without their registry view.
        parsed.adapters.emplace();
        for (const SimulatedInterface& interface : *parsed.interfaces) {
            parsed.adapters->push_back({.name = interface.entry.name, .description = interface.entry.description});
        }
    }
    return parsed;
}

Result<SimulatedMachine> load_machine_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return fail(AgentError::io("cannot open " + path.string()));
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        return fail(AgentError::io("cannot read " + path.string()));
    }
    return parse_machine_file(text.str());
}

}  // namespace vantrel::platform
