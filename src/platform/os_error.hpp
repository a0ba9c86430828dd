#pragma once

#include <string>

namespace vantrel::platform {

// The error number the last failed system call left (GetLastError or errno).
[[nodiscard]] int last_os_error();

// The system's text for an error number, as "<message> (os error N)".
[[nodiscard]] std::string describe_os_error(int code);

// Whether the error number means the system refused access.
[[nodiscard]] bool is_access_denied_code(int code);

}  // namespace vantrel::platform
