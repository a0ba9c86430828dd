#include "windows_service/dns_cleanup.hpp"

#include <set>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "agent/protection/restoration.hpp"
#include "dns/network.hpp"
#include "dns/resolver.hpp"
#include "dns/system_manager.hpp"
#include "util/log.hpp"
#include "windows_service/control.hpp"

namespace vantrel::windows_service {

asio::awaitable<void> restore_interfaces_of_ours(const agent::Application& app) {
    agent::protection::SavedNames saved = co_await agent::protection::saved_interface_names(app);
    if (saved.read_failed) {
        log_warn(kTarget, "Cannot read the saved DNS settings - restoring only interfaces left on the DNS proxy");
    }
    std::vector<std::string> names(saved.names.begin(), saved.names.end());
    Result<std::vector<std::string>> active = co_await dns::get_active_interfaces(app.tools(), app.network_info());
    if (active) {
        for (std::string& name : *active) {
            if (!saved.names.contains(name)) {
                names.push_back(std::move(name));
            }
        }
    } else {
        log_warn(kTarget, "Cannot list the active interfaces: {}", active.error().display());
    }
    co_await agent::protection::restore_what_is_ours(app, std::move(names), std::move(saved.names));
}

asio::awaitable<void> restore_system_interfaces(asio::thread_pool& blocking_pool, platform::ToolRunner& tools) {
    dns::CaresResolverFactory resolvers(blocking_pool);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The settings are built in a statement of their own: g++ 12 destroys a temporary
    // aggregate of a co_await expression twice.
    AgentConfig settings;
    Result<std::shared_ptr<agent::Application>> app =
        co_await agent::create_application(std::move(settings), executor, blocking_pool, tools, resolvers);
    if (!app) {
        log_warn(kTarget, "Cannot restore interface DNS settings: {}", app.error().display());
        co_return;
    }
    co_await restore_interfaces_of_ours(**app);
    (*app)->background().cancel_all();
    co_await (*app)->background().wait_all();
}

asio::awaitable<VoidResult> stop_dns_proxies(asio::thread_pool& blocking_pool, platform::ToolRunner& tools) {
    dns::CaresResolverFactory resolvers(blocking_pool);
    std::unique_ptr<dns::DnsManager> manager = dns::make_dns_manager(tools, resolvers, blocking_pool);
    co_return co_await manager->deactivate();
}

}  // namespace vantrel::windows_service
