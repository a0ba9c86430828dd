#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/agent_error.hpp"

namespace vantrel::api {

// The registration answer.
struct RegisterDeviceResponse {
    // The assigned DNS-over-HTTPS URL; empty or blank while the device is unassigned.
    std::string url;
    std::string ident;
    std::string device;
    // Seconds until the next check, as the server advises.
    std::uint64_t next = 0;
    std::optional<std::string> aux;

    bool operator==(const RegisterDeviceResponse&) const = default;
};

// The device check answer.
struct DeviceCheckResponse {
    std::uint64_t next = 0;
    std::string url;
    std::optional<std::string> aux;

    bool operator==(const DeviceCheckResponse&) const = default;
};

// Both answers are a JSON object (extra keys ignored, a key given twice refused,
// `aux` optional and possibly null) or an array of the values in field order.
// The error is the parse error's text.
[[nodiscard]] tl::expected<RegisterDeviceResponse, std::string> parse_register_device_response(std::string_view body);
[[nodiscard]] tl::expected<DeviceCheckResponse, std::string> parse_device_check_response(std::string_view body);

// The records in debugging form, for log lines:
// RegisterDeviceResponse { url: "…", ident: "…", device: "…", next: 60, aux: None }
[[nodiscard]] std::string debug_form(const RegisterDeviceResponse& response);
[[nodiscard]] std::string debug_form(const DeviceCheckResponse& response);

// None, or Some("…").
[[nodiscard]] std::string debug_optional(const std::optional<std::string>& text);

}  // namespace vantrel::api
