#pragma once

// What travels on the agent's pipe: one request and one answer per connection, each a
// variant of IpcMessage. The records are filled by the command handling; encoding and
// decoding live beside them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel::ipc_v2 {

struct ServiceStatus {
    // The agent state's debugging text: "Active", "Error(\"...\")".
    std::string state;
    bool dns_active = false;
    bool device_registered = false;
    bool device_assigned = false;
    // RFC 3339 in UTC with a "+00:00" offset; absent before the first successful check-in.
    std::optional<std::string> last_check;
    std::optional<std::string> error;
    std::optional<std::string> aux;

    bool operator==(const ServiceStatus&) const = default;
};

struct RegistrationResult {
    bool success = false;
    std::string message;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    bool assigned = false;
    std::optional<std::string> error_code;

    bool operator==(const RegistrationResult&) const = default;
};

struct DeviceInfo {
    std::string id;
    std::string name;
    std::string token;
    std::string mac_address;
    std::string registered_at;

    bool operator==(const DeviceInfo&) const = default;
};

// The variants, requests and answers alike, in the order the protocol declares them.
namespace message {
struct GetStatus {
    bool operator==(const GetStatus&) const = default;
};
struct StatusResponse {
    ServiceStatus status;
    bool operator==(const StatusResponse&) const = default;
};
struct StartDns {
    bool operator==(const StartDns&) const = default;
};
struct StopDns {
    bool operator==(const StopDns&) const = default;
};
struct RegisterDevice {
    // As typed by the user; absent, null or blank server URL means the default server.
    std::string code;
    std::optional<std::string> server_url;
    bool operator==(const RegisterDevice&) const = default;
};
struct RegistrationResponse {
    RegistrationResult result;
    bool operator==(const RegistrationResponse&) const = default;
};
struct GetDeviceInfo {
    bool operator==(const GetDeviceInfo&) const = default;
};
struct DeviceInfoResponse {
    std::optional<DeviceInfo> device;
    bool operator==(const DeviceInfoResponse&) const = default;
};
struct RefreshSettings {
    bool operator==(const RefreshSettings&) const = default;
};
struct Success {
    std::string message;
    bool operator==(const Success&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
}  // namespace message

using IpcMessage = std::variant<message::GetStatus, message::StatusResponse, message::StartDns, message::StopDns,
                                message::RegisterDevice, message::RegistrationResponse, message::GetDeviceInfo,
                                message::DeviceInfoResponse, message::RefreshSettings, message::Success, message::Error,
                                message::Shutdown>;

// The variant's name as it appears on the wire: "GetStatus", "StatusResponse", ...
[[nodiscard]] std::string_view message_name(const IpcMessage& message);

}  // namespace vantrel::ipc_v2
