#include "platform/posix/machine_file.hpp"

#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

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

std::optional<std::vector<NetworkAdapter>> adapters_member(const json& machine) {
    const auto it = machine.find("adapters");
    if (it == machine.end() || !it->is_array()) {
        return std::nullopt;
    }
    std::vector<NetworkAdapter> adapters;
    for (const json& entry : *it) {
        if (!entry.is_object()) {
            continue;
        }
        auto name = string_member(entry, "name");
        if (!name) {
            continue;
        }
        adapters.push_back({.name = std::move(*name), .description = string_member(entry, "description").value_or("")});
    }
    return adapters;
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
    parsed.adapters = adapters_member(machine);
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
