#include "ipc_v2/frame.hpp"

#include <fmt/format.h>

namespace vantrel::ipc_v2 {

std::uint32_t read_length(const LengthBytes& bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

LengthBytes length_bytes(std::size_t length) {
    const auto low = static_cast<std::uint32_t>(length);
    return {static_cast<unsigned char>(low), static_cast<unsigned char>(low >> 8),
            static_cast<unsigned char>(low >> 16), static_cast<unsigned char>(low >> 24)};
}

std::string frame(std::string_view body) {
    const LengthBytes length = length_bytes(body.size());
    std::string out(length.begin(), length.end());
    out.append(body);
    return out;
}

tl::expected<IpcMessage, DecodeError> decode_request_frame(std::string_view bytes) {
    if (bytes.size() < kLengthBytes) {
        return tl::unexpected(DecodeError{"frame shorter than its length", bytes.size()});
    }
    LengthBytes raw{};
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
        raw[i] = static_cast<unsigned char>(bytes[i]);
    }
    const std::uint32_t length = read_length(raw);
    if (!is_acceptable_request_length(length)) {
        return tl::unexpected(DecodeError{fmt::format("invalid message length {}", length), 0});
    }
    const std::string_view body = bytes.substr(kLengthBytes);
    if (body.size() != length) {
        return tl::unexpected(DecodeError{"body length differs from the frame's length", kLengthBytes});
    }
    tl::expected<IpcMessage, DecodeError> message = decode_message(body);
    if (!message) {
        message.error().offset += kLengthBytes;
    }
    return message;
}

}  // namespace vantrel::ipc_v2
