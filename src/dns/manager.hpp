#pragma once

// The one place that changes the machine's DNS configuration: it switches the local
// proxy on and off and, interface by interface, saves the original settings, points
// the interface at the proxy and later puts the original settings back.
//
// Its rule: an interface is pointed at the proxy only after its original settings
// were saved and read back unchanged (or could not be read at all, in which case a
// restoration falls back to DHCP), and saved settings are removed only after they
// were restored. VPN interfaces are never touched.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "dns/proxy.hpp"
#include "errors/agent_error.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "dns/settings_store.hpp"
#include "runtime/async.hpp"

namespace vantrel::dns {

enum class ProxyStatus { NotStarted, Running, Stopped };

[[nodiscard]] std::string_view to_string(ProxyStatus status);

// The read-back check of a saved original, with its log lines under `log_target`: a
// Dns error "DNS save verification failed" when the entry is missing or differs from
// what was saved.
[[nodiscard]] VoidResult verify_saved_settings(std::string_view log_target,
                                               const std::optional<registry::OriginalDnsSettings>& read_back,
                                               const registry::OriginalDnsSettings& saved);

class DnsManager {
public:
    // Whether a connection name belongs to a VPN adapter.
    using VpnTest = std::function<asio::awaitable<bool>(std::string)>;

    // `network` is what interface DNS is read from (the adapter list and the interface
    // registry values), netsh through `tools` where it cannot be read.
    DnsManager(std::unique_ptr<DnsProxy> proxy, platform::ToolRunner& tools, std::unique_ptr<DnsSettingsStore> store,
               VpnTest is_vpn_interface, platform::NetworkInfo& network = platform::system_network_info());

    DnsManager(const DnsManager&) = delete;
    DnsManager& operator=(const DnsManager&) = delete;

    // Starts the proxy with `doh_url` and checks that it answers. Success also when no
    // URL is known or the proxy does not answer (the status then says Stopped); the
    // proxy's start error otherwise, with the status left as it was. Interfaces are
    // not touched.
    [[nodiscard]] asio::awaitable<VoidResult> activate(std::optional<std::string> doh_url);

    // Stops the proxy. Interfaces are not touched.
    [[nodiscard]] asio::awaitable<VoidResult> deactivate();

    [[nodiscard]] ProxyStatus get_status() const { return status_.get(); }

    // Whether the local proxy answers a DNS query now.
    [[nodiscard]] asio::awaitable<bool> proxy_answers();

    // Asks a proxy that did not answer right after its start (status Stopped) again;
    // the status becomes Running once it answers. True when it is Running.
    [[nodiscard]] asio::awaitable<bool> recheck_started_proxy();

    // true: the interface now uses the proxy (or is a VPN and was skipped); false: no
    // family could be switched. Errors: the store failed, or the backup could not be
    // saved and verified (then nothing was changed).
    [[nodiscard]] asio::awaitable<Result<bool>> configure_interface_dns(std::string interface_name);

    // true: restored and the saved entry removed; false: restoration failed and the
    // saved entry is kept for another try. Errors: the store failed, or netsh could
    // not be started.
    [[nodiscard]] asio::awaitable<Result<bool>> restore_interface_dns(std::string interface_name);

    // Puts every interface it can find back to its saved settings or to DHCP, then
    // forgets all saved settings. Always succeeds; failures are logged.
    [[nodiscard]] asio::awaitable<VoidResult> emergency_dns_reset();

private:
    [[nodiscard]] asio::awaitable<Result<bool>> configure_locked(std::string interface_name);
    [[nodiscard]] asio::awaitable<Result<bool>> restore_locked(std::string interface_name);
    [[nodiscard]] asio::awaitable<Result<bool>> restore_static(std::string interface_name,
                                                               registry::OriginalDnsSettings saved);
    [[nodiscard]] asio::awaitable<bool> emergency_static_attempt(std::string interface_name,
                                                                 registry::OriginalDnsSettings saved);

    // Configuring and restoring the same interface at once could save the proxy's
    // own address as the original, so operations on one interface take turns: this
    // waits for the interface's turn.
    [[nodiscard]] asio::awaitable<util::AsyncMutex::Guard> take_turn(std::string interface_name);

    std::unique_ptr<DnsProxy> proxy_;
    platform::ToolRunner& tools_;
    platform::NetworkInfo& network_;
    std::unique_ptr<DnsSettingsStore> store_;
    VpnTest is_vpn_interface_;
    util::Cell<ProxyStatus> status_{ProxyStatus::NotStarted};

    std::mutex interface_locks_mutex_;
    std::map<std::string, std::shared_ptr<util::AsyncMutex>> interface_locks_;
};

}  // namespace vantrel::dns
