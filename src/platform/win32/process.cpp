#include "platform/process.hpp"

#include <windows.h>

#include "platform/os_error.hpp"

namespace vantrel::platform {

// Child processes on Windows come next; until then starting one fails plainly.
Result<std::unique_ptr<ChildProcess>> spawn(const asio::any_io_executor&, std::string, std::vector<std::string>) {
    return fail(AgentError::io(describe_os_error(ERROR_CALL_NOT_IMPLEMENTED), ERROR_CALL_NOT_IMPLEMENTED));
}

}  // namespace vantrel::platform
