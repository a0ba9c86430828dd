#pragma once

#include "errors/agent_error.hpp"

namespace vantrel::agent::registration {

// Whether an error from a device check or registration means that the management
// server no longer accepts the device: status 401 or 403, or one of the words the
// server uses for an unknown or withdrawn device anywhere in the error's text.
[[nodiscard]] bool is_authentication_error(const AgentError& error);

}  // namespace vantrel::agent::registration
