#pragma once

#include "errors/agent_error.hpp"

namespace vantrel::agent::registration {

// Whether an error from a device check or registration means that the management
// server no longer accepts the device: an answer of status 401 or 403, or another
// 4xx answer (429 aside) whose text carries one of the words the server uses for an
// unknown or withdrawn device. Server failures (5xx), throttling (429), transport
// failures and answers that could not be read never count, whatever their text says:
// revocation deletes the registration, so only the server's refusal may lead to it.
[[nodiscard]] bool is_authentication_error(const AgentError& error);

}  // namespace vantrel::agent::registration
