#pragma once

#include <string>
#include <string_view>

#include "errors/agent_error.hpp"

namespace vantrel::cli {

inline constexpr std::string_view kTarget = "vantrel_agent::cli";

// A console command fails with the text of its last error line: an error's display
// text, or a plain message of the command's own ("Missing backup file path").
using CommandResult = tl::expected<void, std::string>;

inline tl::unexpected<std::string> command_failed(const AgentError& error) {
    return tl::unexpected<std::string>(error.display());
}
inline tl::unexpected<std::string> command_failed(std::string message) {
    return tl::unexpected<std::string>(std::move(message));
}

// A result line on standard output.
void print_result(std::string_view line);
// A hint or usage line on standard error.
void print_hint(std::string_view line);

}  // namespace vantrel::cli
