#pragma once

// The simulated Windows machine of the Linux build: the members of
// $VANTREL_SIM_ROOT/machine.json that the agent reads. Every other member belongs to
// the simulated tools. An absent member (or one of the wrong type) is a query that
// fails or a value that cannot be read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/agent_error.hpp"
#include "platform/system_info.hpp"

namespace vantrel::platform {

// An adapter with the interface registry view Windows keeps for it: the "guid",
// "up", "tcpip", "tcpip6" and "dhcp_ipv6_servers" members of an adapter.
struct SimulatedInterface {
    InterfaceEntry entry;
    std::optional<TcpipDnsValues> tcpip;  // absent: the key cannot be opened
    std::optional<TcpipDnsValues> tcpip6;

    bool operator==(const SimulatedInterface&) const = default;
};

struct SimulatedMachine {
    std::optional<std::string> computer_name;
    std::optional<OsVersion> version;
    std::optional<std::string> edition_id;
    std::optional<std::uint32_t> install_date;
    std::optional<std::vector<NetworkAdapter>> adapters;
    std::optional<std::vector<SimulatedInterface>> interfaces;  // the same adapters with their registry view
};

// A Serialization error when the text is not a JSON object.
[[nodiscard]] Result<SimulatedMachine> parse_machine_file(std::string_view text);

// Reads and parses a machine file; an Io error when it cannot be read.
[[nodiscard]] Result<SimulatedMachine> load_machine_file(const std::filesystem::path& path);

}  // namespace vantrel::platform
