#include "network/monitor.hpp"

#include <utility>

#include <fmt/format.h>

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

}  // namespace

std::string debug_form(const NetworkStatus& status) {
    const std::string ssid = util::debug_optional(status.current_ssid, util::debug_quoted);
    return fmt::format("NetworkStatus {{ current_ssid: {}, active_interfaces: {} }}", ssid,
                       util::debug_list(status.active_interfaces));
}

asio::awaitable<NetworkStatus> NetworkMonitor::get_network_status() const {
    std::string program = "powershell";
    std::vector<std::string> args{"-Command", std::string(dns::kActiveAdaptersScript)};
    asio::awaitable<Result<platform::ToolOutput>> run = tools_.run(std::move(program), std::move(args));
    Result<platform::ToolOutput> listing = co_await std::move(run);

    NetworkStatus status;
    if (!listing) {
        log_warn(kTarget, "Failed to execute PowerShell command: {}", listing.error().display());
    } else if (listing->success() && was_invalid_utf8(listing->stdout_text)) {
        // Unreadable output: no interfaces, and nothing to say about it.
    } else {
        if (listing->success()) {
            status.active_interfaces = dns::split_name_lines(listing->stdout_text);
        }
        if (status.active_interfaces.empty()) {
            log_warn(kTarget, "Could not detect active network interfaces");
        } else {
            log_debug(kTarget, "NetworkMonitor found active interfaces: {}", util::debug_list(status.active_interfaces));
        }
    }
    log_debug(kTarget, "Network status: {}", debug_form(status));
    co_return status;
}

}  // namespace vantrel::network
