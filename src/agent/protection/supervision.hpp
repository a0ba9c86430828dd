#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "agent/application.hpp"

namespace vantrel::agent::protection {

// One pass of the supervision of active protection: follows network changes (saving
// new interfaces' settings first), re-checks the location when due, applies it,
// suspends protection behind a captive portal, and keeps the proxy running exactly
// when something relies on it. Probes run without the protection lock; every step
// that changes DNS or the proxy takes it (the pass ends when a switch holds it) and
// goes on only while the agent is still Active. Always succeeds.
[[nodiscard]] asio::awaitable<VoidResult> handle_active_state(std::shared_ptr<Application> app);

}  // namespace vantrel::agent::protection
