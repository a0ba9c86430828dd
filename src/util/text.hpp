#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::util {

// Paths are UTF-8 text inside the agent; std::filesystem holds UTF-16 on Windows.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view utf8);
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

// Replaces every invalid UTF-8 sequence with U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace vantrel::util
