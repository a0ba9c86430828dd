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

struct SimulatedMachine {
    std::optional<std::string> computer_name;
    std::optional<OsVersion> version;
    std::optional<std::string> edition_id;
    std::optional<std::uint32_t> install_date;
    std::optional<std::vector<NetworkAdapter>> adapters;
};

// A Serialization error when the text is not a JSON object.
[[nodiscard]] Result<SimulatedMachine> parse_machine_file(std::string_view text);

// Reads and parses a machine file; an Io error when it cannot be read.
[[nodiscard]] Result<SimulatedMachine> load_machine_file(const std::filesystem::path& path);

}  // namespace vantrel::platform
