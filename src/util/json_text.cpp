#include "util/json_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantrel::util {

std::optional<std::string> json_text_problem(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return fmt::format("NUL byte in the JSON text at line {} column {}", line, column);
}

}  // namespace vantrel::util
