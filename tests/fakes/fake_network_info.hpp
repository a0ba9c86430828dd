#pragma once

// A platform::NetworkInfo for tests: an adapter list (or none, as on a host without
// one) and the Tcpip / Tcpip6 values of the keys a test gives.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_info.hpp"

namespace vantrel::testing {

class FakeNetworkInfo final : public platform::NetworkInfo {
public:
    // No adapter list: every caller falls back to the tools.
    FakeNetworkInfo() = default;
    explicit FakeNetworkInfo(std::vector<platform::InterfaceEntry> adapters) : adapters_(std::move(adapters)) {}

    void set_adapters(std::vector<platform::InterfaceEntry> adapters) { adapters_ = std::move(adapters); }

    void set_key(const std::string& guid, platform::TcpipKey key, platform::TcpipDnsValues values) {
        keys_[{guid, key}] = std::move(values);
    }

    Result<std::vector<platform::InterfaceEntry>> interfaces() override {
        if (!adapters_) {
            return fail(AgentError::io("no adapter list here"));
        }
        return *adapters_;
    }

    std::optional<platform::TcpipDnsValues> tcpip_dns_values(const std::string& guid, platform::TcpipKey key) override {
        const auto it = keys_.find({guid, key});
        if (it == keys_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

private:
    std::optional<std::vector<platform::InterfaceEntry>> adapters_;
    std::map<std::pair<std::string, platform::TcpipKey>, platform::TcpipDnsValues> keys_;
};

}  // namespace vantrel::testing
