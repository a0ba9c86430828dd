#include "agent/registration/revocation.hpp"

#include <set>
#include <string>

#include "agent/registration/records.hpp"
#include "agent/protection/restoration.hpp"
#include "util/log.hpp"

namespace vantrel::agent::registration {

asio::awaitable<VoidResult> handle_device_revoked(std::shared_ptr<Application> app) {
    log_banner(kTarget, {"  DEVICE REVOKED - Deregistering and clearing all data         "});
    const util::AsyncMutex::Guard switching = co_await app->protection_lock.lock();

    // Every interface that may hold something of ours: the protected set and every saved
    // entry (an interface that left the set while on the proxy, or whose restoration
    // failed, has only its entry). A failed restoration keeps its entry.
    protection::SavedNames saved = co_await protection::saved_interface_names(*app);
    if (saved.read_failed) {
        log_warn(kTarget,
                 "Cannot read the saved DNS settings during revocation - restoring the protected interfaces only");
    }
    std::set<std::string> names = app->cells.protected_interfaces;
    names.insert(saved.names.begin(), saved.names.end());
    std::vector<std::string> candidates(names.begin(), names.end());
    co_await protection::restore_what_is_ours(*app, std::move(candidates), std::move(saved.names));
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

asio::awaitable<void> revoke_refused_device(std::shared_ptr<Application> app, std::string_view reason) {
    log_warn(kTarget, "{}", reason);
    const VoidResult revoked = co_await handle_device_revoked(std::move(app));
    if (!revoked) {
        log_error(kTarget, "Failed to deregister device: {}", revoked.error().display());
    }
}

}  // namespace vantrel::agent::registration
