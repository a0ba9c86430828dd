#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "cli/console.hpp"

namespace vantrel::cli {

// The asynchronous main function: sets up the logger, dispatches on the first argument
// after the program path and returns the process exit code.
[[nodiscard]] asio::awaitable<int> async_main(std::vector<std::string> args, asio::thread_pool& blocking_pool);

// Runs a console command to its end and gives the exit code: 0, or 1 after one error
// log line with the command's final error, also when the command threw.
[[nodiscard]] asio::awaitable<int> exit_code_of(asio::awaitable<CommandResult> command);

}  // namespace vantrel::cli
