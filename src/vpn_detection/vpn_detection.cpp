#include "vpn_detection/vpn_detection.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "runtime/async.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrel::vpn_detection {

namespace {

constexpr std::string_view kTarget = "vantrel_agent::vpn_detection";

// Words in the driver descriptions of VPN adapters, tested in this order. They match
// anywhere and in any letter case, so "TAP", "TUN" and "VPN" also match longer words.
constexpr std::array<std::string_view, 11> kVpnPatterns = {
    "VPN", "TAP", "TUN", "SonicWall", "Cisco", "AnyConnect", "Forti", "Juniper", "OpenVPN", "WireGuard", "PANGP",
};

// Some drivers report their description with the terminating NULs of a fixed buffer.
std::string_view without_trailing_nuls(std::string_view text) {
    while (!text.empty() && text.back() == '\0') {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

VpnAdapters::VpnAdapters(Result<std::vector<platform::NetworkAdapter>> adapters) : adapters_(std::move(adapters)) {}

bool VpnAdapters::is_vpn_interface(std::string_view name) const {
    if (!adapters_) {
        // Answered as "not a VPN", so the interface may be pointed at the proxy: that
        // must not pass unseen.
        log_warn(kTarget, "Cannot read the network adapter list to check {} for a VPN: {} - treating it as not a VPN",
                 name, adapters_.error().display());
        return false;
    }
    const auto found = std::find_if(adapters_->begin(), adapters_->end(),
                                    [&](const platform::NetworkAdapter& adapter) { return adapter.name == name; });
    if (found == adapters_->end()) {
        return false;
    }
    const std::string_view description = without_trailing_nuls(found->description);
    log_debug(kTarget, "Checking if {} is VPN: {}", name, description);
    // Full Unicode upper-casing: "ı" and "ſ" become "I" and "S", as in the description's
    // own upper-case form.
    const std::string upper_description = util::to_upper_full(description);
    for (const std::string_view pattern : kVpnPatterns) {
        if (upper_description.find(util::to_upper_full(pattern)) != std::string::npos) {
            log_info(kTarget, "VPN interface detected: {} ({})", name, description);
            return true;
        }
    }
    return false;
}

VpnDetector::VpnDetector(asio::thread_pool& blocking_pool)
    : blocking_pool_(&blocking_pool), adapters_([] { return platform::network_adapters(); }) {}

VpnDetector::VpnDetector(AdapterSource adapters) : adapters_(std::move(adapters)) {}

asio::awaitable<VpnAdapters> VpnDetector::read_adapters() const {
    if (blocking_pool_ == nullptr) {
        co_return VpnAdapters(adapters_());
    }
    co_return VpnAdapters(co_await util::run_blocking(*blocking_pool_, adapters_));
}

asio::awaitable<bool> VpnDetector::is_vpn_interface(std::string name) const {
    const VpnAdapters adapters = co_await read_adapters();
    co_return adapters.is_vpn_interface(name);
}

}  // namespace vantrel::vpn_detection
