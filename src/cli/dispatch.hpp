#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

namespace vantrel::cli {

// The asynchronous main function: sets up the logger, dispatches on the first argument
// after the program path and returns the process exit code.
[[nodiscard]] asio::awaitable<int> async_main(std::vector<std::string> args, asio::thread_pool& blocking_pool);

}  // namespace vantrel::cli
