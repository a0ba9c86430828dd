#include "agent/machine/inactive.hpp"

#include <optional>
#include <string>
#include <vector>

#include "agent/machine/main_loop.hpp"
#include "agent/protection/leftovers.hpp"
#include "agent/protection/restoration.hpp"
#include "runtime/async.hpp"
#include "util/log.hpp"

namespace vantrel::agent::machine {

namespace {

// The right to change DNS in this pass: the protection lock when it is free, while
// the state is still one of those the pass was started for and the agent is not
// stopping. A switch in progress settles everything itself; the next pass looks again.
template <typename StateTest>
std::optional<util::AsyncMutex::Guard> claim_while(Application& app, StateTest still_expected) {
    std::optional<util::AsyncMutex::Guard> guard = app.protection_lock.try_lock();
    if (!guard) {
        log_debug(kTarget, "Protection is being switched - leaving the interfaces to the next pass");
        return std::nullopt;
    }
    if (app.stopping() || !still_expected(app.cells.state.kind())) {
        return std::nullopt;
    }
    return guard;
}

asio::awaitable<VoidResult> clean_up_after_switch_off(Application& app) {
    log_info(kTarget, "First time in Inactive state - performing DNS cleanup");
    const std::set<std::string> protected_copy = app.cells.protected_interfaces;
    if (protected_copy.empty()) {
        // Nothing is known to be ours: only interfaces still on the proxy are restored,
        // never a user's own static servers.
        co_await protection::restore_interfaces_left_on_proxy(app);
    } else {
        std::vector<std::string> to_restore;
        const vpn_detection::VpnAdapters vpn_adapters = co_await app.vpn().read_adapters();
        for (const std::string& name : protected_copy) {
            if (!vpn_adapters.is_vpn_interface(name)) {
                to_restore.push_back(name);
            }
        }
        // The DNS manager logs each outcome; the pass goes on whatever they are.
        const std::vector<Result<bool>> outcomes = co_await protection::restore_at_once(app, std::move(to_restore));
        (void)outcomes;
    }
    VoidResult stopped = co_await app.dns().deactivate();
    if (!stopped) {
        co_return stopped;
    }
    app.cells.protected_interfaces.clear();
    app.cells.inactive_cleanup_done = true;
    log_info(kTarget, "✅ Inactive state cleanup completed");
    co_return VoidResult{};
}

}  // namespace

asio::awaitable<VoidResult> handle_inactive_state(std::shared_ptr<Application> app) {
    log_debug(kTarget, "Handling inactive state (user disabled)");
    std::optional<util::AsyncMutex::Guard> right =
        claim_while(*app, [](AgentState::Kind state) { return state == AgentState::Kind::Inactive; });
    if (right) {
        if (!app->cells.inactive_cleanup_done) {
            VoidResult cleaned = co_await clean_up_after_switch_off(*app);
            if (!cleaned) {
                co_return cleaned;
            }
        }
        co_await protection::restore_saved_interfaces_on_proxy(*app, true);
        right.reset();
    }
    co_await util::sleep_for(app->loop_timings().inactive_pause);
    co_return VoidResult{};
}

asio::awaitable<VoidResult> restore_leftovers_while_off(std::shared_ptr<Application> app) {
    const std::optional<util::AsyncMutex::Guard> right = claim_while(*app, [](AgentState::Kind state) {
        return state == AgentState::Kind::Registered || state == AgentState::Kind::Unregistered;
    });
    if (right) {
        co_await protection::restore_saved_interfaces_on_proxy(*app, false);
    }
    co_return VoidResult{};
}

}  // namespace vantrel::agent::machine
