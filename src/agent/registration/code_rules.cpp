#include "agent/registration/code_rules.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vantrel::agent::registration {

bool has_only_code_characters(std::string_view code) {
    const std::optional<std::u32string> characters = util::decode_utf8(code);
    return characters && std::all_of(characters->begin(), characters->end(),
                                     [](char32_t c) { return c == U'-' || c == U'_' || util::is_letter_or_number(c); });
}

Result<std::string> validate_registration_code(std::string_view code) {
    const std::string_view trimmed = util::trim_unicode(code);
    const std::size_t length = trimmed.size();
    if (trimmed.empty()) {
        return fail(AgentError::validation("Registration code cannot be empty"));
    }
    if (length < kMinimumCodeBytes) {
        return fail(AgentError::validation(
            fmt::format("Registration code must be at least {} characters (got {})", kMinimumCodeBytes, length)));
    }
    if (length > kMaximumCodeBytes) {
        return fail(AgentError::validation(
            fmt::format("Registration code is too long (max {} characters, got {})", kMaximumCodeBytes, length)));
    }
    if (!has_only_code_characters(trimmed)) {
        return fail(AgentError::validation(
            "Registration code contains invalid characters. Only letters, numbers, hyphens, and underscores are "
            "allowed"));
    }
    if (trimmed.find_first_not_of("-_") == std::string_view::npos) {
        return fail(AgentError::validation("Registration code cannot consist only of special characters"));
    }
    return std::string(trimmed);
}

Result<std::string> check_code_for_registration(std::string_view code) {
    const std::string_view trimmed = util::trim_unicode(code);
    if (trimmed.empty()) {
        return fail(AgentError::validation("Registration code cannot be empty"));
    }
    if (trimmed.size() < kMinimumCodeBytes) {
        return fail(AgentError::validation("Registration code must be at least 8 characters"));
    }
    if (trimmed.size() > kMaximumCodeBytes) {
        return fail(AgentError::validation("Registration code exceeds maximum length"));
    }
    if (!has_only_code_characters(trimmed)) {
        return fail(
            AgentError::validation("Registration code must contain only letters, numbers, hyphens, and underscores"));
    }
    return std::string(trimmed);
}

}  // namespace vantrel::agent::registration
