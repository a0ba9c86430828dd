#pragma once

#include <string>
#include <system_error>

#include "errors/agent_error.hpp"

namespace vantrel::platform {

// The error number the last failed system call left (GetLastError or errno).
[[nodiscard]] int last_os_error();

// The system's text for an error number, as "<message> (os error N)".
[[nodiscard]] std::string describe_os_error(int code);

// Whether the error number means the system refused access.
[[nodiscard]] bool is_access_denied_code(int code);

// Everything the agent keeps of a failed system call with this error number.
[[nodiscard]] OsFailure os_failure(int code);

// An input/output error for a failed system call: the one way from an error number
// (or a std::error_code of the system or generic category, which carry the system's
// own numbers on the platforms we build for) to an AgentError.
[[nodiscard]] AgentError io_error(int code);
[[nodiscard]] AgentError io_error(const std::error_code& code);

}  // namespace vantrel::platform
