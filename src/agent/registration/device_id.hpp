#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "errors/agent_error.hpp"

namespace vantrel::agent::registration {

// A version-4 UUID (RFC 9562) from 16 random bytes: the version and variant bits set,
// written as 36 lower-case hexadecimal characters grouped 8-4-4-4-12.
[[nodiscard]] std::string format_uuid_v4(std::array<std::uint8_t, 16> random_bytes);

// A new device identifier from the operating system's cryptographic random source.
[[nodiscard]] Result<std::string> new_device_id();

}  // namespace vantrel::agent::registration
