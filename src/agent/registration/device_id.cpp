#include "agent/registration/device_id.hpp"

#include <fmt/format.h>

#include "platform/random.hpp"

namespace vantrel::agent::registration {

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        fmt::format_to(std::back_inserter(text), "{:02x}", bytes[i]);
    }
    return text;
}

Result<std::string> new_device_id() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = platform::secure_random_bytes(bytes); !filled) {
        return fail(std::move(filled.error()));
    }
    return format_uuid_v4(bytes);
}

}  // namespace vantrel::agent::registration
