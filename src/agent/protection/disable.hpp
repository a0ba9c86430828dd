#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "agent/application.hpp"

namespace vantrel::agent::protection {

// Switching protection off: every connected interface holding something of ours is put
// back (saved settings, or DHCP for one on the proxy without an entry), disconnected
// ones keep their entries for later, the proxy stops and the agent is Inactive.
// Interfaces that hold nothing of ours are never touched.
[[nodiscard]] asio::awaitable<VoidResult> disable_protection(std::shared_ptr<Application> app);

}  // namespace vantrel::agent::protection
