#include "platform/system_info.hpp"

#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/os_error.hpp"
#include "platform/posix/machine_file.hpp"
#include "platform/system_paths.hpp"

namespace vantrel::platform {

namespace {

// The simulated machine when VANTREL_SIM_ROOT names one; nothing on the bare host.
// A machine file that cannot be read makes every query fail.
std::optional<Result<SimulatedMachine>> simulated_machine() {
    const std::optional<std::string> root = environment_variable("VANTREL_SIM_ROOT");
    if (!root) {
        return std::nullopt;
    }
    return load_machine_file(std::filesystem::path(*root) / "machine.json");
}

// UTF-8 (valid, as JSON text is) to UTF-16, as the registry would hold the text.
std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > utf8.size()) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

}  // namespace

Result<OsVersion> query_os_version() {
    auto machine = simulated_machine();
    if (!machine) {
        // A Linux host is no Windows NT.
        return OsVersion{};
    }
    if (!*machine || !(*machine)->version) {
        return fail(AgentError::windows("the system version query failed (no version in the simulated machine)"));
    }
    return *(*machine)->version;
}

std::optional<std::u16string> read_edition_id() {
    auto machine = simulated_machine();
    if (!machine || !*machine || !(*machine)->edition_id) {
        return std::nullopt;
    }
    std::u16string buffer = to_utf16(*(*machine)->edition_id);
    if (buffer.size() > kEditionIdUnits) {
        return std::nullopt;
    }
    buffer.resize(kEditionIdUnits, u'\0');
    return buffer;
}

std::optional<std::uint32_t> read_install_date() {
    auto machine = simulated_machine();
    if (!machine || !*machine) {
        return std::nullopt;
    }
    return (*machine)->install_date;
}

Result<std::string> computer_name() {
    auto machine = simulated_machine();
    if (machine) {
        if (!*machine) {
            return fail(std::move(machine->error()));
        }
        if (!(*machine)->computer_name) {
            return fail(AgentError::io("the simulated machine has no computer name"));
        }
        return *(*machine)->computer_name;
    }
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        const int code = errno;
        return fail(io_error(code));
    }
    return std::string(name);
}

Result<std::vector<NetworkAdapter>> network_adapters() {
    auto machine = simulated_machine();
    if (machine) {
        if (!*machine) {
            return fail(std::move(machine->error()));
        }
        if (!(*machine)->adapters) {
            return fail(AgentError::io("the simulated machine has no adapter list"));
        }
        return *(*machine)->adapters;
    }
    // Linux interfaces carry no driver description.
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) {
        const int code = errno;
        return fail(io_error(code));
    }
    std::vector<NetworkAdapter> adapters;
    for (const struct if_nameindex* entry = list; entry->if_index != 0 && entry->if_name != nullptr; ++entry) {
        adapters.push_back({.name = entry->if_name, .description = {}});
    }
    ::if_freenameindex(list);
    return adapters;
}

namespace {

// The simulated machine's adapters and their registry view. The bare Linux host has
// neither: its interfaces are no Windows adapters, so the listing fails there and the
// callers fall back to the tools.
class SimulatedNetworkInfo final : public NetworkInfo {
public:
    Result<std::vector<InterfaceEntry>> interfaces() override {
        Result<std::vector<SimulatedInterface>> all = simulated_interfaces();
        if (!all) {
            return fail(std::move(all.error()));
        }
        std::vector<InterfaceEntry> entries;
        for (SimulatedInterface& adapter : *all) {
            entries.push_back(std::move(adapter.entry));
        }
        return entries;
    }

    std::optional<TcpipDnsValues> tcpip_dns_values(const std::string& guid, TcpipKey key) override {
        Result<std::vector<SimulatedInterface>> all = simulated_interfaces();
        if (!all || guid.empty()) {
            return std::nullopt;
        }
        for (const SimulatedInterface& adapter : *all) {
            if (adapter.entry.guid == guid) {
                return key == TcpipKey::Tcpip ? adapter.tcpip : adapter.tcpip6;
            }
        }
        return std::nullopt;
    }

private:
    static Result<std::vector<SimulatedInterface>> simulated_interfaces() {
        auto machine = simulated_machine();
        if (!machine) {
            return fail(AgentError::io("this host has no Windows adapter list"));
        }
        if (!*machine) {
            return fail(std::move(machine->error()));
        }
        if (!(*machine)->interfaces) {
            return fail(AgentError::io("the simulated machine has no adapter list"));
        }
        return std::move(*(*machine)->interfaces);
    }
};

}  // namespace

NetworkInfo& system_network_info() {
    static SimulatedNetworkInfo info;
    return info;
}

}  // namespace vantrel::platform
