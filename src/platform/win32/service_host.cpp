#include "platform/service_host.hpp"

#include <memory>

#include <windows.h>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vantrel::platform {

namespace {

AgentError service_error(DWORD code) {
    const int os_code = static_cast<int>(code);
    return AgentError::service_management(describe_os_error(os_code), os_code);
}

// The dispatcher calls a plain function; the one service of the process is kept here.
ServiceMain& registered_main() {
    static ServiceMain service_main;
    return service_main;
}

void WINAPI dispatch_service_main(DWORD argc, LPWSTR* argv) {
    std::vector<std::string> arguments;
    for (DWORD i = 0; i < argc; ++i) {
        arguments.push_back(from_wide(argv[i]));
    }
    registered_main()(std::move(arguments));
}

DWORD WINAPI dispatch_control(DWORD control, DWORD, LPVOID, LPVOID context) {
    return static_cast<ServiceControlHandler*>(context)->operator()(control);
}

}  // namespace

VoidResult run_service_dispatcher(std::string_view name, ServiceMain service_main) {
    registered_main() = std::move(service_main);
    std::wstring wide_name = to_wide(name);
    SERVICE_TABLE_ENTRYW table[] = {{wide_name.data(), dispatch_service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        return fail(service_error(GetLastError()));
    }
    return VoidResult{};
}

Result<ServiceStatusHandle> register_service_control_handler(std::string_view name, ServiceControlHandler handler) {
    // The system calls the handler until the process ends: it is never freed.
    auto* context = new ServiceControlHandler(std::move(handler));
    const std::wstring wide_name = to_wide(name);
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(wide_name.c_str(), dispatch_control, context);
    if (handle == nullptr) {
        const DWORD code = GetLastError();
        delete context;
        return fail(service_error(code));
    }
    return ServiceStatusHandle{reinterpret_cast<std::uintptr_t>(handle)};
}

VoidResult set_service_status(ServiceStatusHandle handle, const ServiceStatusRecord& record) {
    SERVICE_STATUS status{};
    status.dwServiceType = record.service_type;
    status.dwCurrentState = record.current_state;
    status.dwControlsAccepted = record.controls_accepted;
    status.dwWin32ExitCode = record.win32_exit_code;
    status.dwServiceSpecificExitCode = record.service_specific_exit_code;
    status.dwCheckPoint = record.check_point;
    status.dwWaitHint = record.wait_hint_ms;
    if (!SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.value), &status)) {
        return fail(service_error(GetLastError()));
    }
    return VoidResult{};
}

}  // namespace vantrel::platform
