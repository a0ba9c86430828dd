#pragma once

// Keeping in touch with the management server: a device check on demand and once a
// period, whose answer refreshes the DNS-over-HTTPS URL, the aux text and the advised
// check interval, and whose refusal revokes the device.

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "agent/application.hpp"

namespace vantrel::agent::registration {

// One device check for the registration in memory; nothing when there is none.
// Always completes: failures are logged, a refusal of the server revokes the device.
// The answer is applied only while the registration it was asked for is still the
// current one.
[[nodiscard]] asio::awaitable<void> trigger_check_in(std::shared_ptr<Application> app);

// A check-in every sync_period, the first at once, in the states Registered and
// Active only. Ends at the first tick after `stop` is set.
[[nodiscard]] asio::awaitable<void> run_periodic_sync(std::shared_ptr<Application> app,
                                                      std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace vantrel::agent::registration
