#pragma once

// Whether a network interface is a VPN adapter, told by its driver description.
// VPN adapters are never pointed at the local proxy.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "errors/agent_error.hpp"
#include "platform/system_info.hpp"

namespace vantrel::vpn_detection {

// One reading of the adapter list. A pass over several interfaces asks one reading, so
// its answers agree with each other and the list is read once.
class VpnAdapters {
public:
    explicit VpnAdapters(Result<std::vector<platform::NetworkAdapter>> adapters);

    // True when the adapter with exactly this connection name has a VPN description.
    // An unknown name is not a VPN; neither is any name when the list could not be
    // read, which is logged as a warning.
    [[nodiscard]] bool is_vpn_interface(std::string_view name) const;

private:
    Result<std::vector<platform::NetworkAdapter>> adapters_;
};

class VpnDetector {
public:
    using AdapterSource = std::function<Result<std::vector<platform::NetworkAdapter>>()>;

    // Reads the system's adapter list (platform::network_adapters) on the blocking pool:
    // the system call waits on the network stack and must not hold the agent executor.
    explicit VpnDetector(asio::thread_pool& blocking_pool);
    // Reads the adapter list from `adapters`, inline, for tests.
    explicit VpnDetector(AdapterSource adapters);

    // The adapter list as it is now.
    [[nodiscard]] asio::awaitable<VpnAdapters> read_adapters() const;

    // A reading for one question.
    [[nodiscard]] asio::awaitable<bool> is_vpn_interface(std::string name) const;

private:
    asio::thread_pool* blocking_pool_ = nullptr;
    AdapterSource adapters_;
};

}  // namespace vantrel::vpn_detection
