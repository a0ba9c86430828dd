#pragma once

// One frame on the pipe: the body's length in 4 bytes, little-endian, then the body.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ipc_v2/codec.hpp"
#include "ipc_v2/messages.hpp"

namespace vantrel::ipc_v2 {

inline constexpr std::size_t kLengthBytes = 4;
// The largest request body the agent reads; its answers are not limited.
inline constexpr std::uint32_t kMaximumRequestBytes = 1'048'576;

using LengthBytes = std::array<unsigned char, kLengthBytes>;

[[nodiscard]] std::uint32_t read_length(const LengthBytes& bytes);

// The low 32 bits of `length`.
[[nodiscard]] LengthBytes length_bytes(std::size_t length);

[[nodiscard]] constexpr bool is_acceptable_request_length(std::uint32_t length) {
    return length >= 1 && length <= kMaximumRequestBytes;
}

// The length followed by the body.
[[nodiscard]] std::string frame(std::string_view body);

// A whole request frame as the server takes it apart: the length (refused when out of
// range or not matching what follows), then the body. For the fuzz target and tests;
// the server reads the two parts from the pipe separately.
[[nodiscard]] tl::expected<IpcMessage, DecodeError> decode_request_frame(std::string_view bytes);

}  // namespace vantrel::ipc_v2
