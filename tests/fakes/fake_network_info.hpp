#pragma once

// A platform::NetworkInfo for tests: an adapter list (or none, as on a host without
// one) and the Tcpip / Tcpip6 values of the keys a test gives. Safe to call from several
// threads at once, as the blocking pool does.

#include <map>
#include <mutex>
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
    // Tables of cases hold one each.
    FakeNetworkInfo(FakeNetworkInfo&& other) noexcept {
        std::lock_guard lock(other.mutex_);
        adapters_ = std::move(other.adapters_);
        keys_ = std::move(other.keys_);
    }

    void set_adapters(std::vector<platform::InterfaceEntry> adapters) {
        std::lock_guard lock(mutex_);
        adapters_ = std::move(adapters);
    }

    void set_key(const std::string& guid, platform::TcpipKey key, platform::TcpipDnsValues values) {
        std::lock_guard lock(mutex_);
        keys_[{guid, key}] = std::move(values);
    }

    Result<std::vector<platform::InterfaceEntry>> interfaces() override {
        std::lock_guard lock(mutex_);
        if (!adapters_) {
            return fail(AgentError::io("no adapter list here"));
        }
        return *adapters_;
    }

    std::optional<platform::TcpipDnsValues> tcpip_dns_values(const std::string& guid, platform::TcpipKey key) override {
        std::lock_guard lock(mutex_);
        const auto it = keys_.find({guid, key});
        if (it == keys_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

private:
    std::mutex mutex_;
    std::optional<std::vector<platform::InterfaceEntry>> adapters_;
    std::map<std::pair<std::string, platform::TcpipKey>, platform::TcpipDnsValues> keys_;
};

}  // namespace vantrel::testing
