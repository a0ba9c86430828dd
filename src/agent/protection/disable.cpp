#include "agent/protection/disable.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/protection/restoration.hpp"
#include "dns/network.hpp"
#include "runtime/async.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrel::agent::protection {

namespace {}  // namespace

asio::awaitable<VoidResult> disable_protection(std::shared_ptr<Application> app) {
    log_banner(kTarget, {"  USER REQUESTED: Disable DNS Protection                       "});
    const util::AsyncMutex::Guard switching = co_await app->protection_lock.lock();
    if (app->stopping()) {
        log_info(kTarget, "The agent is shutting down - its shutdown restores the DNS settings");
        co_return VoidResult{};
    }

    const AgentState::Kind state = app->cells.state.kind();
    if (state == AgentState::Kind::Unregistered || state == AgentState::Kind::Inactive) {
        log_info(kTarget, "DNS protection is already inactive");
        co_return VoidResult{};
    }
    app->cells.switched_off = true;

    const std::set<std::string> protected_copy = app->cells.protected_interfaces;
    const SavedNames saved = co_await saved_interface_names(*app);
    std::set<std::string> restore_set = saved.names;
    if (!saved.names.empty()) {
        log_info(kTarget, "Found {} interface(s) with saved DNS settings", saved.names.size());
    }
    restore_set.insert(protected_copy.begin(), protected_copy.end());

    if (restore_set.empty()) {
        co_await restore_interfaces_left_on_proxy(*app);
    } else {
        const std::vector<std::string> names(restore_set.begin(), restore_set.end());
        log_info(kTarget, "Restoring original DNS settings on {} interface(s): {}", names.size(),
                 util::debug_set(names));
        Result<std::vector<std::string>> listed =
            co_await dns::get_active_interfaces(app->tools(), app->network_info());
        const std::vector<std::string> active = listed ? std::move(*listed) : std::vector<std::string>{};
        std::vector<std::string> connected;
        std::vector<std::string> disconnected;
        const vpn_detection::VpnAdapters vpn_adapters = co_await app->vpn().read_adapters();
        for (const std::string& name : names) {
            if (vpn_adapters.is_vpn_interface(name)) continue;
            if (std::find(active.begin(), active.end(), name) != active.end()) {
                connected.push_back(name);
            } else {
                disconnected.push_back(name);
            }
        }
        if (!disconnected.empty()) {
            log_warn(kTarget, "⚠ {} interface(s) are currently disconnected, will restore when reconnected: {}",
                     disconnected.size(), util::debug_list(disconnected));
        }

        // An interface that has no saved entry and is not on the proxy holds nothing of
        // ours (a captive-portal disabling may already have given it back): restoring
        // it would reset the user's own settings to DHCP.
        std::vector<std::string> to_restore;
        for (const std::string& name : connected) {
            const bool ours = co_await has_something_to_undo(*app, name, saved.names);
            if (ours) to_restore.push_back(name);
        }
        co_await restore_at_once_and_report(*app, std::move(to_restore), kTarget);
    }

    VoidResult stopped = co_await app->dns().deactivate();
    if (!stopped) {
        co_return stopped;
    }
    app->cells.protected_interfaces.clear();
    app->cells.state = AgentState::inactive();
    auto save = [store = app->store()] { return store.save_last_state("Inactive"); };
    VoidResult stored = co_await util::run_blocking(app->blocking_pool(), std::move(save));
    if (!stored) {
        co_return stored;
    }
    app->cells.inactive_cleanup_done = true;
    log_banner(kTarget, {"  ✅ DNS Protection DISABLED Successfully                      "});
    co_return VoidResult{};
}

}  // namespace vantrel::agent::protection
