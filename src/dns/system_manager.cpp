#include "dns/system_manager.hpp"

#include "dns/proxy_supervisor.hpp"
#include "dns/settings_store.hpp"
#include "vpn_detection/vpn_detection.hpp"

namespace vantrel::dns {

std::unique_ptr<DnsManager> make_dns_manager(platform::ToolRunner& tools, ResolverFactory& resolvers,
                                             asio::thread_pool& blocking_pool) {
    auto proxy = std::make_unique<ProxySupervisor>(tools, resolvers);
    auto detector = std::make_shared<const vpn_detection::VpnDetector>(blocking_pool);
    auto is_vpn = [detector](std::string name) { return detector->is_vpn_interface(std::move(name)); };
    return std::make_unique<DnsManager>(std::move(proxy), tools,
                                        std::make_unique<DeviceDnsSettingsStore>(blocking_pool), std::move(is_vpn));
}

}  // namespace vantrel::dns
