#pragma once

// The application's start and stop. The start brings memory in line with the device
// data file and with the DNS the machine actually has (after a reboot, a crash, a
// kill); the stop puts every changed interface back before the process goes away.
// Both run under the operation lock, so they never overlap.

#include <memory>

#include <asio/awaitable.hpp>

#include "agent/application.hpp"

namespace vantrel::agent {

inline constexpr std::string_view kControllerTarget = "vantrel_agent::agent::controller";

// Ends in Registered or Unregistered with no proxy running: protection is never
// switched back on by a start. An error means the agent must not go on.
[[nodiscard]] asio::awaitable<VoidResult> start_application(std::shared_ptr<Application> app);

// Sets the stop flag, then restores the DNS of every interface that holds something
// of ours within the stop's limit, stops the proxy and empties the protected set.
// Holds the protection lock to its end, so no switch or pass changes DNS after it.
// Always succeeds; failures are logged.
[[nodiscard]] asio::awaitable<VoidResult> stop_application(std::shared_ptr<Application> app);

// Compares the saved originals with what the interfaces have now: an interface with a
// saved entry that is no longer on the proxy lost the setting while the agent was not
// running, and the protected set is rebuilt from the saved entries so that a later
// switch-off or stop restores them.
[[nodiscard]] asio::awaitable<void> verify_dns_after_startup(std::shared_ptr<Application> app);

}  // namespace vantrel::agent
