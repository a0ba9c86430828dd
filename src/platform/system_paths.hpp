#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "errors/agent_error.hpp"

namespace vantrel::platform {

// An environment variable as UTF-8; nothing when it is unset or not valid Unicode.
[[nodiscard]] std::optional<std::string> environment_variable(const std::string& name);

// The running account's temporary directory: GetTempPath2W where the system has it (for
// LocalSystem a directory only SYSTEM and Administrators may write), else GetTempPathW;
// TMPDIR or /tmp elsewhere.
[[nodiscard]] std::filesystem::path temp_directory();

// The real path of the running executable.
[[nodiscard]] Result<std::filesystem::path> executable_path();

}  // namespace vantrel::platform
