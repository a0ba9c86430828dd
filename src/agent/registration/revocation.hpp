#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "agent/application.hpp"

namespace vantrel::agent::registration {

// The server has withdrawn the device: every interface the agent changed is put back,
// the proxy stopped, the registration forgotten in memory and in the data file, and
// the state returns to Unregistered. Saved original DNS settings that could not be
// restored stay in the file. Holds the protection lock, so it never interleaves with
// switching protection on or off. Fails only when the data file could not be changed,
// and even then memory has been reset.
[[nodiscard]] asio::awaitable<VoidResult> handle_device_revoked(std::shared_ptr<Application> app);

}  // namespace vantrel::agent::registration
