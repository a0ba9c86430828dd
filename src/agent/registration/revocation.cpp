#include "agent/registration/revocation.hpp"

#include <set>
#include <string>

#include "agent/registration/records.hpp"
#include "dns/network.hpp"
#include "util/log.hpp"

namespace vantrel::agent::registration {

namespace {

// Every interface that may hold something of ours: the protected set and every saved
// entry (an interface that left the set while on the proxy, or whose restoration
// failed, has only its entry). A name without an entry counts only while it points at
// the proxy; otherwise there is nothing to undo and restoring it would reset the
// user's own settings to DHCP.
asio::awaitable<std::set<std::string>> interfaces_to_restore(const Application& app) {
    std::set<std::string> candidates = app.cells.protected_interfaces;
    auto read_saved = [store = app.store()] { return store.get_all_original_dns_settings(); };
    Result<std::optional<registry::DnsSettingsMap>> saved =
        co_await util::run_blocking(app.blocking_pool(), std::move(read_saved));
    std::set<std::string> with_entry;
    if (!saved) {
        log_warn(kTarget, "Cannot read the saved DNS settings during revocation: {}", saved.error().display());
    } else if (*saved) {
        for (const auto& [name, settings] : **saved) {
            candidates.insert(name);
            with_entry.insert(name);
        }
    }

    std::set<std::string> chosen;
    for (const std::string& name : candidates) {
        if (app.vpn().is_vpn_interface(name)) {
            continue;
        }
        if (!with_entry.contains(name)) {
            Result<bool> at_proxy = co_await dns::is_dns_configured_to_proxy(app.tools(), name);
            if (!at_proxy || !*at_proxy) {
                log_debug(kTarget, "Nothing of ours to undo on {}: no saved settings and not on the proxy", name);
                continue;
            }
        }
        chosen.insert(name);
    }
    co_return chosen;
}

}  // namespace

asio::awaitable<VoidResult> handle_device_revoked(std::shared_ptr<Application> app) {
    log_banner(kTarget, {"  DEVICE REVOKED - Deregistering and clearing all data         "});
    const util::AsyncMutex::Guard switching = co_await app->protection_lock.lock();

    const std::set<std::string> names = co_await interfaces_to_restore(*app);
    for (const std::string& name : names) {
        // A failed restoration keeps its entry and logs its own lines.
        Result<bool> restored = co_await app->dns().restore_interface_dns(name);
        (void)restored;
    }
    VoidResult stopped = co_await app->dns().deactivate();
    (void)stopped;

    app->cells.protected_interfaces.clear();
    app->cells.registration.reset();
    app->cells.aux.reset();
    app->cells.last_check_time.reset();
    app->cells.check_interval.reset();
    app->location().set_upstream_dns(std::nullopt);

    auto forget = [store = app->store(), backups = app->backups()]() -> Result<std::size_t> {
        Result<std::size_t> kept = store.forget_registration();
        // The update carry-over would otherwise bring the registration back at the next start.
        backups.delete_update_backups();
        return kept;
    };
    Result<std::size_t> kept = co_await util::run_blocking(app->blocking_pool(), std::move(forget));
    if (!kept) {
        log_error(kTarget, "Failed to clear registration data: {}", kept.error().display());
    } else if (*kept > 0) {
        log_warn(kTarget, "Keeping the saved DNS settings of {} interface(s) that could not be restored", *kept);
    }

    app->cells.state = AgentState::unregistered();
    app->cells.switched_off = false;
    app->cells.inactive_cleanup_done = false;
    log_banner(kTarget, {"  Device deregistered successfully. Waiting for registration.  "});
    if (!kept) {
        co_return fail(std::move(kept.error()));
    }
    co_return VoidResult{};
}

}  // namespace vantrel::agent::registration
