#include "agent/protection/leftovers.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/protection/restoration.hpp"
#include "dns/network.hpp"
#include "dns/proxy_addresses.hpp"
#include "runtime/async.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrel::agent::protection {

namespace {

bool holds_proxy_address(const registry::OriginalDnsSettings& current) {
    return lists(current.ipv4_dns, std::string(dns::kProxyIpv4)) ||
           lists(current.ipv6_dns, std::string(dns::kProxyIpv6));
}

std::string servers_text(const registry::OriginalDnsSettings& current) {
    std::vector<std::string> servers = current.ipv4_dns;
    servers.insert(servers.end(), current.ipv6_dns.begin(), current.ipv6_dns.end());
    return util::debug_list(servers);
}

asio::awaitable<void> restore_and_report(const Application& app, const std::string& name) {
    const Result<bool> restored = co_await app.dns().restore_interface_dns(name);
    if (!restored) {
        log_error(kTarget, "   ❌ Failed to restore DNS for '{}': {}", name, restored.error().display());
    } else if (*restored) {
        log_info(kTarget, "   ✓ Successfully restored DNS settings for '{}'", name);
    } else {
        log_warn(kTarget, "   ⚠ Partial restoration for '{}'", name);
    }
}

asio::awaitable<std::optional<registry::DnsSettingsMap>> load_saved_settings(const Application& app) {
    auto read = [store = app.store()] { return store.get_all_original_dns_settings(); };
    Result<std::optional<registry::DnsSettingsMap>> saved =
        co_await util::run_blocking(app.blocking_pool(), std::move(read));
    if (!saved || !*saved || (*saved)->empty()) {
        co_return std::nullopt;
    }
    co_return std::move(**saved);
}

asio::awaitable<bool> last_run_was_active(const Application& app) {
    auto read = [store = app.store()] { return store.load_storage_data(); };
    const Result<registry::StorageData> data = co_await util::run_blocking(app.blocking_pool(), std::move(read));
    co_return data && data->last_state == "Active";
}

}  // namespace

asio::awaitable<void> restore_saved_interfaces_on_proxy(const Application& app, bool forget_settled) {
    const std::optional<registry::DnsSettingsMap> saved = co_await load_saved_settings(app);
    if (!saved) {
        co_return;
    }
    const Result<std::vector<std::string>> active =
        co_await dns::get_active_interfaces(app.tools(), app.network_info());
    if (!active) {
        co_return;
    }
    const vpn_detection::VpnAdapters vpn_adapters = co_await app.vpn().read_adapters();
    for (const std::string& name : *active) {
        const auto entry = saved->find(name);
        if (entry == saved->end() || vpn_adapters.is_vpn_interface(name)) {
            continue;
        }
        const Result<registry::OriginalDnsSettings> current =
            co_await dns::get_interface_dns_settings(app.tools(), name, app.network_info());
        if (!current) {
            log_debug(kTarget, "Could not get DNS settings for '{}': {}", name, current.error().display());
            continue;
        }
        if (holds_proxy_address(*current)) {
            log_info(kTarget, "🔄 Interface '{}' has proxy DNS (127.0.0.1) but should be restored", name);
            log_info(kTarget, "   Current DNS: {}, Saved settings: DHCP={}, IPv4={}", servers_text(*current),
                     entry->second.is_dhcp, util::debug_list(entry->second.ipv4_dns));
            co_await restore_and_report(app, name);
        } else if (forget_settled) {
            log_debug(kTarget, "Interface '{}' already has correct DNS ({}) - clearing saved settings", name,
                      servers_text(*current));
            auto forget = [store = app.store(), name] { return store.clear_original_dns_settings(name); };
            const VoidResult cleared = co_await util::run_blocking(app.blocking_pool(), std::move(forget));
            (void)cleared;
        }
    }
}

asio::awaitable<void> restore_after_unclean_end(const Application& app) {
    const std::optional<registry::DnsSettingsMap> saved = co_await load_saved_settings(app);
    const bool was_active = co_await last_run_was_active(app);
    if (!saved && !was_active) {
        co_return;
    }
    log_info(kTarget, "🔍 Checking for interfaces left on the DNS proxy by an earlier run...");
    const Result<std::vector<std::string>> active =
        co_await dns::get_active_interfaces(app.tools(), app.network_info());
    if (!active) {
        log_warn(kTarget, "Failed to get network interfaces: {}", active.error().display());
        co_return;
    }
    const vpn_detection::VpnAdapters vpn_adapters = co_await app.vpn().read_adapters();
    for (const std::string& name : *active) {
        const bool has_entry = saved && saved->contains(name);
        if (vpn_adapters.is_vpn_interface(name) || (!has_entry && !was_active)) {
            continue;
        }
        const Result<bool> at_proxy = co_await dns::is_dns_configured_to_proxy(app.tools(), name, app.network_info());
        if (!at_proxy) {
            log_warn(kTarget, "Failed to check DNS on {}: {}", name, at_proxy.error().display());
            continue;
        }
        if (*at_proxy) {
            log_warn(kTarget, "🔄 Interface '{}' still points at the stopped DNS proxy - restoring its DNS settings",
                     name);
            co_await restore_and_report(app, name);
        }
    }
}

}  // namespace vantrel::agent::protection
