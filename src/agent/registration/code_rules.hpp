#pragma once

// The format of a registration code. Lengths are counted in UTF-8 bytes, and the text
// is trimmed of white space at both ends first.

#include <string>
#include <string_view>

#include "errors/agent_error.hpp"

namespace vantrel::agent::registration {

inline constexpr std::size_t kMinimumCodeBytes = 8;
inline constexpr std::size_t kMaximumCodeBytes = 256;

// Every character a letter or a number in the Unicode sense, "-" or "_".
[[nodiscard]] bool has_only_code_characters(std::string_view code);

// The check the console and the pipe make before they ask for a registration: the
// trimmed code, or a Validation error that says what is wrong and, for a wrong
// length, the length found. A code made only of "-" and "_" is refused.
[[nodiscard]] Result<std::string> validate_registration_code(std::string_view code);

// The check registration itself makes, with its own messages: the trimmed code, or a
// Validation error.
[[nodiscard]] Result<std::string> check_code_for_registration(std::string_view code);

}  // namespace vantrel::agent::registration
