#pragma once

#include <cstdint>
#include <span>

#include "errors/agent_error.hpp"

namespace vantrel::platform {

// Fills `bytes` from the operating system's cryptographically secure random source
// (BCryptGenRandom with the system's preferred generator; getrandom elsewhere).
[[nodiscard]] VoidResult secure_random_bytes(std::span<std::uint8_t> bytes);

}  // namespace vantrel::platform
