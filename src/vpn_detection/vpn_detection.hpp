#pragma once

// Whether a network interface is a VPN adapter, told by its driver description.
// VPN adapters are never pointed at the local proxy.

#include <functional>
#include <string_view>
#include <vector>

#include "errors/agent_error.hpp"
#include "platform/system_info.hpp"

namespace vantrel::vpn_detection {

class VpnDetector {
public:
    using AdapterSource = std::function<Result<std::vector<platform::NetworkAdapter>>()>;

    // Reads the system's adapter list (platform::network_adapters) on every call.
    VpnDetector();
    // Reads the adapter list from `adapters`, for tests.
    explicit VpnDetector(AdapterSource adapters);

    // True when the adapter with exactly this connection name has a VPN description.
    // An unknown name is not a VPN; neither is any name when the adapter list cannot be
    // read, which is logged as a warning. A short system call, made inline: it never
    // suspends.
    [[nodiscard]] bool is_vpn_interface(std::string_view name) const;

private:
    AdapterSource adapters_;
};

}  // namespace vantrel::vpn_detection
