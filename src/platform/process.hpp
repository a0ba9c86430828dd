#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "errors/agent_error.hpp"

namespace vantrel::platform {

// What a finished tool run produced. Output is decoded as UTF-8, invalid sequences
// replaced by U+FFFD.
struct ToolOutput {
    int exit_code = -1;
    std::string stdout_text;
    std::string stderr_text;

    [[nodiscard]] bool success() const { return exit_code == 0; }
};

// Runs a system tool to its end: a bare program name is searched like the system does,
// each argument arrives as exactly one argument, standard input is closed, standard
// output and standard error are captured whole. A program that cannot be started is an
// Io error. Cancelling the wait abandons the child (it is not killed, but still reaped).
[[nodiscard]] asio::awaitable<Result<ToolOutput>> run_tool(std::string program, std::vector<std::string> args);

// The seam through which modules run tools, so tests can stand in for the system.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    [[nodiscard]] virtual asio::awaitable<Result<ToolOutput>> run(std::string program,
                                                                 std::vector<std::string> args) = 0;
};

// The runner that starts real processes through run_tool.
[[nodiscard]] ToolRunner& system_tool_runner();

}  // namespace vantrel::platform
