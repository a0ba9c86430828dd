#include "ipc_v2/messages.hpp"

namespace vantrel::ipc_v2 {

std::string_view message_name(const IpcMessage& message) {
    static constexpr std::string_view kNames[] = {
        "GetStatus",     "StatusResponse",     "StartDns",        "StopDns", "RegisterDevice", "RegistrationResponse",
        "GetDeviceInfo", "DeviceInfoResponse", "RefreshSettings", "Success", "Error",          "Shutdown",
    };
    static_assert(std::size(kNames) == std::variant_size_v<IpcMessage>);
    return kNames[message.index()];
}

}  // namespace vantrel::ipc_v2
