#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::api {

// The reason phrase registered for an HTTP status code (IANA's status code
// registry), or "Unknown" for a code without one.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

}  // namespace vantrel::api
