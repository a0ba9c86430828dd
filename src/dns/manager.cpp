#include "dns/manager.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "dns/network.hpp"
#include "dns/proxy_addresses.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrel::dns {

namespace {

constexpr std::string_view kTarget = "vantrel_agent::dns::manager";

using registry::OriginalDnsSettings;
using SavedSettings = Result<std::optional<OriginalDnsSettings>>;

// Tried in this order when neither the saved settings nor the system name any interface.
const std::vector<std::string> kFallbackInterfaceNames = {"Wi-Fi", "Ethernet",   "Local Area Connection",
                                                          "WLAN",  "Ethernet 2", "Wi-Fi 2"};

const char* yes_no(bool value) { return value ? "true" : "false"; }

// The servers a static restoration writes back for a family. Windows' IPv6
// placeholders are not written: netsh refuses them, and the family they stand for
// was automatic.
std::vector<std::string> servers_to_restore(const OriginalDnsSettings& saved, AddressFamily family) {
    if (family == AddressFamily::IPv4) {
        return saved.ipv4_dns;
    }
    std::vector<std::string> servers;
    std::copy_if(saved.ipv6_dns.begin(), saved.ipv6_dns.end(), std::back_inserter(servers),
                 [](const std::string& server) { return !is_ipv6_dns_placeholder(server); });
    return servers;
}

// A family with no saved servers was on DHCP, or had none: switching it to DHCP makes
// sure the proxy's own address does not stay behind on it. Done when the switch took,
// or when the adapter has no such family at all (netsh then refuses to show it too). A
// family that is there and kept its setting may still hold the proxy's address, so
// the restoration is not finished.
asio::awaitable<bool> release_empty_family(platform::ToolRunner& tools, std::string interface_name,
                                           AddressFamily family) {
    const std::string_view family_name = family == AddressFamily::IPv4 ? "IPv4" : "IPv6";
    const Result<bool> switched = co_await set_family_dhcp(tools, interface_name, family);
    if (switched && *switched) {
        co_return true;
    }
    if (!switched) {
        log_warn(kTarget, "Failed to set {} DNS to DHCP on {}: {}", family_name, interface_name,
                 switched.error().display());
    }
    const Result<bool> present = co_await has_dns_family(tools, interface_name, family);
    if (present && !*present) {
        log_debug(kTarget, "{} has no {} to restore", interface_name, family_name);
        co_return true;
    }
    co_return false;
}

// Adds every server after the first at its position (2, 3, ...). Best effort: the
// outcomes are not looked at.
asio::awaitable<void> add_further_servers(platform::ToolRunner& tools, std::string interface_name,
                                          std::vector<std::string> servers, AddressFamily family) {
    for (std::size_t k = 1; k < servers.size(); ++k) {
        const auto position = static_cast<std::uint32_t>(k + 1);
        [[maybe_unused]] const Result<bool> added =
            co_await add_dns_server(tools, interface_name, servers[k], position, family);
    }
}

// Writes the first address with `set` and every further one with `add` at its
// position. true when the first write succeeded; the later ones are best effort.
asio::awaitable<Result<bool>> write_static_family(platform::ToolRunner& tools, std::string interface_name,
                                                  std::vector<std::string> servers, AddressFamily family) {
    const Result<bool> written = co_await set_dns_server(tools, interface_name, servers.front(), family);
    if (!written || !*written) {
        co_return written;
    }
    co_await add_further_servers(tools, std::move(interface_name), std::move(servers), family);
    co_return true;
}

}  // namespace

std::string_view to_string(ProxyStatus status) {
    switch (status) {
        case ProxyStatus::NotStarted: return "NotStarted";
        case ProxyStatus::Running: return "Running";
        case ProxyStatus::Stopped: return "Stopped";
    }
    return "Unknown";
}

DnsManager::DnsManager(std::unique_ptr<DnsProxy> proxy, platform::ToolRunner& tools,
                       std::unique_ptr<DnsSettingsStore> store, VpnTest is_vpn_interface,
                       platform::NetworkInfo& network)
    : proxy_(std::move(proxy)),
      tools_(tools),
      network_(network),
      store_(std::move(store)),
      is_vpn_interface_(std::move(is_vpn_interface)) {}

asio::awaitable<util::AsyncMutex::Guard> DnsManager::take_turn(std::string interface_name) {
    std::shared_ptr<util::AsyncMutex> turns;
    {
        std::lock_guard lock(interface_locks_mutex_);
        auto& slot = interface_locks_[interface_name];
        if (!slot) {
            slot = std::make_shared<util::AsyncMutex>();
        }
        turns = slot;
    }
    // The guard shares the lock's state, so it stays valid however long it is held.
    co_return co_await turns->lock();
}

VoidResult verify_saved_settings(std::string_view log_target,
                                 const std::optional<registry::OriginalDnsSettings>& read_back,
                                 const registry::OriginalDnsSettings& saved) {
    if (!read_back) {
        log_error(log_target, "  ❌ DNS save verification FAILED! Could not read back saved settings!");
        return fail(AgentError::dns("DNS save verification failed"));
    }
    if (*read_back != saved) {
        log_error(log_target, "  ❌ DNS save verification FAILED! Saved data doesn't match!");
        return fail(AgentError::dns("DNS save verification failed"));
    }
    log_info(log_target, "  ✓ Verified DNS settings saved correctly");
    return {};
}

asio::awaitable<VoidResult> DnsManager::activate(std::optional<std::string> doh_url) {
    log_info(kTarget, "Activating DNS management");
    if (!doh_url || doh_url->empty()) {
        log_warn(kTarget, "No DOH URL provided from API, DNS proxy will not start");
        status_.set(ProxyStatus::Stopped);
        co_return VoidResult{};
    }
    log_info(kTarget, "Activating AdGuard DNS proxy with upstream: {}", *doh_url);
    VoidResult started = co_await proxy_->start(*doh_url);
    if (!started) {
        // The status stays as it was: supervision restarts the proxy from NotStarted or
        // Running, and merely waits on Stopped, so one failed restart (port 53 still
        // held by the proxy that is going) must not end all further restarts.
        co_return started;
    }
    const bool answers = co_await proxy_->health_check();
    if (answers) {
        status_.set(ProxyStatus::Running);
        log_info(kTarget, "AdGuard DNS proxy activated successfully (DNS configuration handled by caller)");
    } else {
        status_.set(ProxyStatus::Stopped);
        log_warn(kTarget, "AdGuard DNS proxy failed to start, using system default DNS");
    }
    co_return VoidResult{};
}

asio::awaitable<bool> DnsManager::proxy_answers() { co_return co_await proxy_->health_check(); }

asio::awaitable<bool> DnsManager::recheck_started_proxy() {
    if (status_.get() == ProxyStatus::Running) {
        co_return true;
    }
    const bool answers = co_await proxy_->health_check();
    if (answers) {
        status_.set(ProxyStatus::Running);
        log_info(kTarget, "AdGuard DNS proxy answers now");
    }
    co_return answers;
}

asio::awaitable<VoidResult> DnsManager::deactivate() {
    log_info(kTarget, "Deactivating DNS management");
    co_await proxy_->stop();
    status_.set(ProxyStatus::Stopped);
    co_return VoidResult{};
}

asio::awaitable<Result<bool>> DnsManager::configure_interface_dns(std::string interface_name) {
    const bool vpn = co_await is_vpn_interface_(interface_name);
    if (vpn) {
        log_debug(kTarget, "Skipping DNS configuration for VPN interface: {}", interface_name);
        co_return true;
    }
    const util::AsyncMutex::Guard guard = co_await take_turn(interface_name);
    co_return co_await configure_locked(std::move(interface_name));
}

asio::awaitable<Result<bool>> DnsManager::configure_locked(std::string interface_name) {
    log_info(kTarget, "📝 Starting DNS configuration for interface: {}", interface_name);

    const Result<OriginalDnsSettings> current = co_await get_interface_dns_settings(tools_, interface_name, network_);
    if (!current) {
        log_warn(kTarget, "Failed to get current DNS settings for {}: {}. Proceeding without saving.", interface_name,
                 current.error().display());
    } else {
        SavedSettings saved = co_await store_->get(interface_name);
        if (!saved) {
            co_return fail(std::move(saved.error()));
        }

        // Only an interface wholly at the proxy is left alone. A proxy address on one
        // family alone (a restoration that could not release it) still needs the other
        // family pointed at the proxy; and no current setting that holds a proxy
        // address is ever saved as the original.
        if (points_wholly_at_proxy(*current) && *saved) {
            const OriginalDnsSettings& original = **saved;
            log_info(kTarget,
                     "✅ DNS already configured to proxy on {} (using saved settings: DHCP={}, IPv4={}, IPv6={})",
                     interface_name, yes_no(original.is_dhcp), util::debug_list(original.ipv4_dns),
                     util::debug_list(original.ipv6_dns));
            co_return true;
        }
        if (holds_proxy_address(*current)) {
            if (*saved) {
                const OriginalDnsSettings& original = **saved;
                log_info(kTarget,
                         "🔁 DNS partly set to proxy on {} - keeping saved settings (DHCP={}, IPv4={}, IPv6={})",
                         interface_name, yes_no(original.is_dhcp), util::debug_list(original.ipv4_dns),
                         util::debug_list(original.ipv6_dns));
            } else {
                log_warn(kTarget, "⚠ DNS already set to proxy on {} but no saved settings found!", interface_name);
                log_warn(kTarget, "   Cannot determine original DNS - restoration will fall back to DHCP");
            }
        } else {
            if (*saved) {
                const OriginalDnsSettings& previous = **saved;
                log_info(kTarget, "💾 Updating saved DNS settings for {} (previous: DHCP={}, IPv4={}, IPv6={})",
                         interface_name, yes_no(previous.is_dhcp), util::debug_list(previous.ipv4_dns),
                         util::debug_list(previous.ipv6_dns));
            } else {
                log_info(kTarget, "💾 No saved DNS settings found - saving current DNS");
            }

            const VoidResult stored = co_await store_->save(interface_name, *current);
            if (!stored) {
                const std::string reason = stored.error().display();
                log_error(kTarget, "❌ CRITICAL: Failed to save original DNS settings for {}: {}", interface_name,
                          reason);
                log_error(kTarget, "   Cannot proceed without backup - DNS restoration will fail!");
                co_return fail(AgentError::dns("Failed to backup DNS settings: " + reason));
            }
            log_info(kTarget, "✅ Saved original DNS settings for {}: DHCP={}, IPv4={}, IPv6={}", interface_name,
                     yes_no(current->is_dhcp), util::debug_list(current->ipv4_dns),
                     util::debug_list(current->ipv6_dns));

            SavedSettings verified = co_await store_->get(interface_name);
            if (!verified) {
                co_return fail(std::move(verified.error()));
            }
            VoidResult matches = verify_saved_settings(kTarget, *verified, *current);
            if (!matches) {
                co_return fail(std::move(matches.error()));
            }
        }
    }

    log_info(kTarget, "🔧 Configuring DNS to proxy on interface: {}", interface_name);
    const bool pointed = co_await set_dns_to_proxy(tools_, interface_name);
    if (pointed) {
        log_info(kTarget, "✅ DNS proxy configured on {}", interface_name);
        co_return true;
    }
    log_error(kTarget, "❌ Failed to configure DNS on {}", interface_name);
    co_return false;
}

asio::awaitable<Result<bool>> DnsManager::restore_interface_dns(std::string interface_name) {
    const bool vpn = co_await is_vpn_interface_(interface_name);
    if (vpn) {
        log_debug(kTarget, "Skipping DNS reset for VPN interface: {}", interface_name);
        co_return true;
    }
    const util::AsyncMutex::Guard guard = co_await take_turn(interface_name);
    co_return co_await restore_locked(std::move(interface_name));
}

asio::awaitable<Result<bool>> DnsManager::restore_locked(std::string interface_name) {
    log_info(kTarget, "🔄 Starting DNS restoration for interface: {}", interface_name);
    SavedSettings saved = co_await store_->get(interface_name);
    if (!saved) {
        co_return fail(std::move(saved.error()));
    }

    if (!*saved) {
        log_warn(kTarget, "⚠ No original DNS settings found for {}, resetting to DHCP", interface_name);
        log_info(kTarget, "🔧 Resetting DNS to DHCP on interface: {}", interface_name);
        const bool done = co_await set_dhcp(tools_, interface_name);
        if (done) {
            log_info(kTarget, "✅ DNS reset to DHCP completed on {}", interface_name);
        } else {
            log_error(kTarget, "❌ Failed to reset DNS on {}", interface_name);
        }
        co_return done;
    }

    const OriginalDnsSettings original = std::move(**saved);
    log_info(kTarget, "📥 Restoring original DNS settings for {}: DHCP={}, IPv4={}, IPv6={}", interface_name,
             yes_no(original.is_dhcp), util::debug_list(original.ipv4_dns), util::debug_list(original.ipv6_dns));
    bool restored = false;
    if (original.is_dhcp) {
        log_info(kTarget, "  🔧 Restoring to DHCP configuration");
        restored = co_await set_dhcp(tools_, interface_name);
    } else {
        log_info(kTarget, "  🔧 Restoring to static DNS configuration");
        const Result<bool> written = co_await restore_static(interface_name, original);
        if (!written) {
            co_return written;
        }
        restored = *written;
    }

    if (!restored) {
        log_error(kTarget, "❌ DNS restoration failed on {} - keeping saved settings for retry", interface_name);
        co_return false;
    }
    log_info(kTarget, "✅ DNS restored on {}", interface_name);
    const VoidResult cleared = co_await store_->clear(interface_name);
    if (!cleared) {
        log_warn(kTarget, "⚠ Failed to clear saved DNS settings for {}: {}", interface_name, cleared.error().display());
    }
    co_return true;
}

asio::awaitable<Result<bool>> DnsManager::restore_static(std::string interface_name, OriginalDnsSettings saved) {
    bool all_restored = true;
    for (const AddressFamily family : {AddressFamily::IPv4, AddressFamily::IPv6}) {
        std::vector<std::string> servers = servers_to_restore(saved, family);
        if (servers.empty()) {
            const bool released = co_await release_empty_family(tools_, interface_name, family);
            all_restored = all_restored && released;
            continue;
        }
        const Result<bool> written = co_await write_static_family(tools_, interface_name, std::move(servers), family);
        if (!written) {
            co_return written;
        }
        all_restored = all_restored && *written;
    }
    co_return all_restored;
}

asio::awaitable<VoidResult> DnsManager::emergency_dns_reset() {
    log_warn(kTarget, "🚨 EMERGENCY DNS RESET INITIATED");
    log_warn(kTarget, "   This will reset ALL network interfaces to DHCP and clear saved settings");

    co_await proxy_->stop();

    std::vector<std::string> names;
    const auto saved = co_await store_->get_all();
    if (saved && *saved) {
        log_info(kTarget, "Found {} interface(s) in saved DNS settings", (*saved)->size());
        for (const auto& entry : **saved) {
            names.push_back(entry.first);
        }
    }
    const Result<std::vector<std::string>> active = co_await get_active_interfaces(tools_, network_);
    if (active) {
        for (const std::string& name : *active) {
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
    } else {
        log_warn(kTarget, "Could not get active interfaces: {}", active.error().display());
    }
    if (names.empty()) {
        log_warn(kTarget, "No interfaces found - using common interface names as fallback");
        names = kFallbackInterfaceNames;
    }
    log_info(kTarget, "Attempting to reset DNS on {} interface(s): {}", names.size(), util::debug_list(names));

    std::size_t succeeded = 0;
    std::size_t failed = 0;
    for (const std::string& name : names) {
        const bool vpn = co_await is_vpn_interface_(name);
        if (vpn) {
            log_debug(kTarget, "Skipping VPN interface: {}", name);
            continue;
        }
        log_info(kTarget, "Resetting DNS for interface: {}", name);
        SavedSettings entry = co_await store_->get(name);
        if (!entry || !*entry) {
            log_debug(kTarget, "  No saved settings, resetting to DHCP");
            (co_await set_dhcp(tools_, name) ? succeeded : failed) += 1;
            continue;
        }
        const OriginalDnsSettings original = std::move(**entry);
        log_info(kTarget, "  Found saved settings: DHCP={}, IPv4={}", yes_no(original.is_dhcp),
                 util::debug_list(original.ipv4_dns));
        bool attempt = false;
        if (original.is_dhcp || original.ipv4_dns.empty()) {
            attempt = co_await set_dhcp(tools_, name);
        } else {
            attempt = co_await emergency_static_attempt(name, original);
        }
        if (attempt) {
            log_info(kTarget, "  ✓ DNS restored successfully");
            ++succeeded;
            continue;
        }
        ++failed;
        log_warn(kTarget, "  ⚠ DNS restoration failed, trying DHCP fallback");
        const bool reset = co_await set_dhcp(tools_, name);
        if (reset) {
            ++succeeded;
        }
    }

    const VoidResult cleared = co_await store_->clear_all();
    if (cleared) {
        log_info(kTarget, "✓ Cleared all saved DNS settings");
    } else {
        log_warn(kTarget, "Failed to clear saved DNS settings: {}", cleared.error().display());
    }

    if (succeeded > 0) {
        log_info(kTarget, "✅ Emergency DNS reset completed. Reset {} interfaces, {} failed.", succeeded, failed);
    } else if (failed > 0) {
        log_warn(kTarget, "⚠ Emergency DNS reset had issues. 0 succeeded, {} failed.", failed);
    } else {
        log_info(kTarget, "✅ Emergency DNS reset completed (no interfaces needed resetting).");
    }
    co_return VoidResult{};
}

asio::awaitable<bool> DnsManager::emergency_static_attempt(std::string interface_name, OriginalDnsSettings saved) {
    // Only the first IPv4 write decides; the others are best effort, and a failed
    // attempt is followed by the DHCP fallback anyway.
    const Result<bool> first_written =
        co_await set_dns_server(tools_, interface_name, saved.ipv4_dns.front(), AddressFamily::IPv4);
    const bool attempt = first_written && *first_written;
    co_await add_further_servers(tools_, interface_name, saved.ipv4_dns, AddressFamily::IPv4);
    const std::vector<std::string> ipv6_servers = servers_to_restore(saved, AddressFamily::IPv6);
    if (ipv6_servers.empty()) {
        [[maybe_unused]] const bool released =
            co_await release_empty_family(tools_, interface_name, AddressFamily::IPv6);
    } else {
        [[maybe_unused]] const Result<bool> ipv6_written =
            co_await set_dns_server(tools_, interface_name, ipv6_servers.front(), AddressFamily::IPv6);
    }
    co_return attempt;
}

}  // namespace vantrel::dns
