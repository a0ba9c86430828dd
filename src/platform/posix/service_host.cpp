#include "platform/service_host.hpp"

namespace vantrel::platform {

namespace {

// What Windows answers a process that the service manager did not start.
constexpr int kFailedServiceControllerConnect = 1063;

AgentError no_service_controller() {
    return AgentError::service_management(
        "The service process could not connect to the service controller. (os error 1063)",
        kFailedServiceControllerConnect);
}

}  // namespace

VoidResult run_service_dispatcher(std::string_view, ServiceMain) { return fail(no_service_controller()); }

Result<ServiceStatusHandle> register_service_control_handler(std::string_view, ServiceControlHandler) {
    return fail(no_service_controller());
}

VoidResult set_service_status(ServiceStatusHandle, const ServiceStatusRecord&) { return fail(no_service_controller()); }

}  // namespace vantrel::platform
