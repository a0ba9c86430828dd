#include "network/monitor.hpp"

#include <utility>

#include <fmt/format.h>

#include "dns/interface_registry.hpp"
#include "dns/netsh_output.hpp"
#include "dns/network.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrel::network {

namespace {

constexpr std::string_view kTarget = "vantrel_agent::network::monitor";

// The tool layer decodes output with U+FFFD in place of invalid UTF-8, so a U+FFFD in
// the listing means it was not UTF-8: names read from it would match no interface.
bool was_invalid_utf8(std::string_view text) { return text.find("\xEF\xBF\xBD") != std::string_view::npos; }

void report(const std::vector<std::string>& names) {
    if (names.empty()) {
        log_warn(kTarget, "Could not detect active network interfaces");
    } else {
        log_debug(kTarget, "NetworkMonitor found active interfaces: {}", util::debug_list(names));
    }
}

}  // namespace

std::string debug_form(const NetworkStatus& status) {
    const std::string ssid = util::debug_optional(status.current_ssid, util::debug_quoted);
    return fmt::format("NetworkStatus {{ current_ssid: {}, active_interfaces: {} }}", ssid,
                       util::debug_list(status.active_interfaces));
}

asio::awaitable<NetworkStatus> NetworkMonitor::get_network_status() const {
    NetworkStatus status;
    const Result<std::vector<platform::InterfaceEntry>> adapters = network_.interfaces();
    if (adapters) {
        // The connection names exactly as the system holds them, whatever the language
        // and code page of the console.
        status.active_interfaces = dns::active_interface_names(*adapters);
        report(status.active_interfaces);
    } else {
        log_debug(kTarget, "The adapter list cannot be read ({}); asking PowerShell", adapters.error().display());
        status.active_interfaces = co_await powershell_listing();
    }
    log_debug(kTarget, "Network status: {}", debug_form(status));
    co_return status;
}

asio::awaitable<std::vector<std::string>> NetworkMonitor::powershell_listing() const {
    std::string program = "powershell";
    std::vector<std::string> args{"-Command", std::string(dns::kActiveAdaptersScript)};
    Result<platform::ToolOutput> listing = co_await tools_.run(std::move(program), std::move(args));

    std::vector<std::string> names;
    if (!listing) {
        log_warn(kTarget, "Failed to execute PowerShell command: {}", listing.error().display());
    } else if (listing->success() && was_invalid_utf8(listing->stdout_text)) {
        // Unreadable output: no interfaces, and nothing to say about it.
    } else {
        if (listing->success()) {
            names = dns::split_name_lines(listing->stdout_text);
        }
        report(names);
    }
    co_return names;
}

}  // namespace vantrel::network
