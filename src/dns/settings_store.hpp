#pragma once

// Where the DNS manager keeps each interface's original DNS settings: the device data
// file, read and written on the blocking pool. An interface of its own so tests can
// make a save fail or read back something else.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "errors/agent_error.hpp"
#include "registry/storage.hpp"
#include "registry/storage_format.hpp"

namespace vantrel::dns {

class DnsSettingsStore {
public:
    virtual ~DnsSettingsStore() = default;

    [[nodiscard]] virtual asio::awaitable<Result<std::optional<registry::OriginalDnsSettings>>> get(
        std::string interface_name) = 0;
    [[nodiscard]] virtual asio::awaitable<VoidResult> save(std::string interface_name,
                                                           registry::OriginalDnsSettings settings) = 0;
    [[nodiscard]] virtual asio::awaitable<VoidResult> clear(std::string interface_name) = 0;
    // Every saved entry; nothing when the file holds no map at all.
    [[nodiscard]] virtual asio::awaitable<Result<std::optional<registry::DnsSettingsMap>>> get_all() = 0;
    [[nodiscard]] virtual asio::awaitable<VoidResult> clear_all() = 0;
};

// The device data file through registry::DeviceStore, read and written on the
// blocking pool.
class DeviceDnsSettingsStore final : public DnsSettingsStore {
public:
    explicit DeviceDnsSettingsStore(asio::thread_pool& blocking_pool, registry::DeviceStore store = {})
        : pool_(blocking_pool), store_(std::move(store)) {}

    [[nodiscard]] asio::awaitable<Result<std::optional<registry::OriginalDnsSettings>>> get(
        std::string interface_name) override;
    [[nodiscard]] asio::awaitable<VoidResult> save(std::string interface_name,
                                                   registry::OriginalDnsSettings settings) override;
    [[nodiscard]] asio::awaitable<VoidResult> clear(std::string interface_name) override;
    [[nodiscard]] asio::awaitable<Result<std::optional<registry::DnsSettingsMap>>> get_all() override;
    [[nodiscard]] asio::awaitable<VoidResult> clear_all() override;

private:
    asio::thread_pool& pool_;
    registry::DeviceStore store_;
};

}  // namespace vantrel::dns
