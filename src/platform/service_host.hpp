#pragma once

// What a process needs to be a Windows service: handing itself to the service
// dispatcher, a control handler, and status reports. Thin: the order of reports and
// what they say is decided by the service host above.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/agent_error.hpp"

namespace vantrel::platform {

// The system's SERVICE_STATUS record.
struct ServiceStatusRecord {
    std::uint32_t service_type = 0;
    std::uint32_t current_state = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint_ms = 0;

    bool operator==(const ServiceStatusRecord&) const = default;
};

// Where status reports go; empty until the control handler is registered.
struct ServiceStatusHandle {
    std::uintptr_t value = 0;
    [[nodiscard]] explicit operator bool() const { return value != 0; }
};

using ServiceMain = std::function<void(std::vector<std::string> arguments)>;
// Returns the system error code the handler answers with.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// Hands the process to the service dispatcher with one service, `name`, whose main
// function is `service_main` (called on the dispatcher's thread). Returns when the
// service has stopped. A ServiceManagement error with the system code when the
// process was not started by the service manager (everywhere but Windows, always).
[[nodiscard]] VoidResult run_service_dispatcher(std::string_view name, ServiceMain service_main);

// Registers the control handler of the service `name`; the handler lives until the
// process ends.
[[nodiscard]] Result<ServiceStatusHandle> register_service_control_handler(std::string_view name,
                                                                           ServiceControlHandler handler);

[[nodiscard]] VoidResult set_service_status(ServiceStatusHandle handle, const ServiceStatusRecord& record);

}  // namespace vantrel::platform
