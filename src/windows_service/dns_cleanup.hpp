#pragma once

// What the console puts back before the device data may go (uninstall, a fresh
// installation): the interfaces that hold something of the agent's, whether or not the
// service restored them on its way down.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "agent/application.hpp"
#include "errors/agent_error.hpp"
#include "platform/process.hpp"

namespace vantrel::windows_service {

// Every interface with a saved entry, and every active one that points at the proxy,
// back to its saved settings (DHCP when none is saved). VPN interfaces and interfaces
// the agent never changed are left alone.
[[nodiscard]] asio::awaitable<void> restore_interfaces_of_ours(const agent::Application& app);

// The same on the running system: builds the agent's application (not started) for
// it. When that cannot be built, a warning says that nothing was restored.
[[nodiscard]] asio::awaitable<void> restore_system_interfaces(asio::thread_pool& blocking_pool,
                                                              platform::ToolRunner& tools);

// Stops every local DNS proxy process.
[[nodiscard]] asio::awaitable<VoidResult> stop_dns_proxies(asio::thread_pool& blocking_pool,
                                                           platform::ToolRunner& tools);

}  // namespace vantrel::windows_service
