#pragma once

// Where the DNS proxy program (dnsproxy.exe) is looked for, and the check that it runs.

#include <filesystem>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "errors/agent_error.hpp"
#include "platform/process.hpp"

namespace vantrel::embedded {

// The places the proxy program may be, in the order they are tried: beside the agent's
// own executable first (when its path is known), then the fixed Windows places.
[[nodiscard]] std::vector<std::filesystem::path> dns_proxy_candidates(
    const std::optional<std::filesystem::path>& agent_executable);

// The candidates for the running executable (platform::executable_path).
[[nodiscard]] std::vector<std::filesystem::path> default_dns_proxy_candidates();

// The first candidate that exists, once it has passed check_dns_proxy_executable. A
// failed check ends the search: later candidates are not tried. No candidate at all:
// a Dns error.
[[nodiscard]] asio::awaitable<Result<std::filesystem::path>> find_dns_proxy_executable(
    platform::ToolRunner& tools, std::vector<std::filesystem::path> candidates);

// The same over default_dns_proxy_candidates().
[[nodiscard]] asio::awaitable<Result<std::filesystem::path>> find_dns_proxy_executable(platform::ToolRunner& tools);

// Runs `path --version`: success when it exits with status 0, a Dns error otherwise.
[[nodiscard]] asio::awaitable<VoidResult> check_dns_proxy_executable(platform::ToolRunner& tools,
                                                                     std::filesystem::path path);

}  // namespace vantrel::embedded
