#include "platform/os_error.hpp"

namespace vantrel::platform {

OsFailure os_failure(int code) {
    return OsFailure{.code = code, .text = describe_os_error(code), .access_denied = is_access_denied_code(code)};
}

AgentError io_error(int code) { return AgentError::io(os_failure(code)); }

AgentError io_error(const std::error_code& code) { return io_error(code.value()); }

}  // namespace vantrel::platform
