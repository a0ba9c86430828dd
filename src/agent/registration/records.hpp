#pragma once

// Small pieces the enrollment operations share.

#include <string_view>

#include <asio/awaitable.hpp>

#include "agent/application.hpp"

namespace vantrel::agent::registration {

inline constexpr std::string_view kTarget = "vantrel_agent::agent::registration";

// Empty after trimming white space.
[[nodiscard]] bool is_blank(std::string_view text);

// Stores the registration's ident, device, URL and server URL in the device data file,
// on the blocking pool.
[[nodiscard]] asio::awaitable<VoidResult> save_registration(const Application& app, DeviceRegistration registration);

// Whether the registration cell still holds the device that `checked` describes. A
// check or poll for one registration can finish after the user registered again; its
// answer (URL, aux, a revocation) belongs to a device that is no longer this one.
[[nodiscard]] bool holds_registration_of(const Application& app, const DeviceRegistration& checked);

}  // namespace vantrel::agent::registration
