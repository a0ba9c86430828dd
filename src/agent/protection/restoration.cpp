#include "agent/protection/restoration.hpp"

#include <algorithm>

#include "dns/network.hpp"
#include "runtime/async.hpp"
#include "util/log.hpp"

namespace vantrel::agent::protection {

bool lists(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

asio::awaitable<SavedNames> saved_interface_names(const Application& app) {
    auto read = [store = app.store()] { return store.get_all_original_dns_settings(); };
    Result<std::optional<registry::DnsSettingsMap>> saved =
        co_await util::run_blocking(app.blocking_pool(), std::move(read));
    SavedNames found;
    if (!saved) {
        log_debug(kTarget, "Cannot read the saved DNS settings: {}", saved.error().display());
        found.read_failed = true;
        co_return found;
    }
    if (*saved) {
        for (const auto& [name, settings] : **saved) {
            found.names.insert(name);
        }
    }
    co_return found;
}

asio::awaitable<bool> has_something_to_undo(const Application& app, const std::string& name,
                                            const std::set<std::string>& saved) {
    if (saved.contains(name)) {
        co_return true;
    }
    const Result<bool> at_proxy = co_await dns::is_dns_configured_to_proxy(app.tools(), name, app.network_info());
    if (at_proxy && *at_proxy) {
        co_return true;
    }
    log_debug(kTarget, "Nothing of ours to undo on {}: no saved settings and not on the proxy", name);
    co_return false;
}

asio::awaitable<void> restore_what_is_ours(const Application& app, std::vector<std::string> names,
                                           std::set<std::string> saved) {
    const vpn_detection::VpnAdapters vpn_adapters = co_await app.vpn().read_adapters();
    for (const std::string& name : names) {
        if (vpn_adapters.is_vpn_interface(name)) {
            continue;
        }
        const bool ours = co_await has_something_to_undo(app, name, saved);
        if (!ours) {
            continue;
        }
        const Result<bool> restored = co_await app.dns().restore_interface_dns(name);
        (void)restored;
    }
}

namespace {

asio::awaitable<Result<bool>> restore_one(const Application& app, std::string name) {
    co_return co_await app.dns().restore_interface_dns(std::move(name));
}

}  // namespace

asio::awaitable<std::vector<Result<bool>>> restore_at_once(const Application& app, std::vector<std::string> names) {
    std::vector<asio::awaitable<Result<bool>>> restorations;
    for (const std::string& name : names) {
        restorations.push_back(restore_one(app, name));
    }
    co_return co_await util::when_all(std::move(restorations));
}

asio::awaitable<void> restore_at_once_and_report(const Application& app, std::vector<std::string> names,
                                                 std::string_view target) {
    const std::vector<Result<bool>> outcomes = co_await restore_at_once(app, names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!outcomes[i]) {
            log_error(target, "❌ Failed to restore DNS on {}: {}", names[i], outcomes[i].error().display());
        } else if (*outcomes[i]) {
            log_info(target, "✓ Restored DNS on {}", names[i]);
        } else {
            log_warn(target, "⚠ Partial restoration on {}", names[i]);
        }
    }
}

asio::awaitable<void> restore_interfaces_left_on_proxy(const Application& app) {
    log_warn(kTarget, "No interfaces to restore - checking the active interfaces for DNS left on the proxy");
    Result<std::vector<std::string>> active = co_await dns::get_active_interfaces(app.tools(), app.network_info());
    if (!active) {
        log_warn(kTarget, "Cannot list the active interfaces: {}", active.error().display());
        co_return;
    }
    std::set<std::string> nothing_saved;
    co_await restore_what_is_ours(app, std::move(*active), std::move(nothing_saved));
}

}  // namespace vantrel::agent::protection
