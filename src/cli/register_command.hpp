#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "cli/console.hpp"
#include "platform/process.hpp"

namespace vantrel::cli {

// --register <CODE> [SERVER_URL]: registers the device from the console, with an
// application object of its own that is never started. An assignment polling task it
// starts ends with the command.
[[nodiscard]] asio::awaitable<CommandResult> register_device(std::string prog, std::optional<std::string> code,
                                                             std::optional<std::string> server_url,
                                                             asio::thread_pool& blocking_pool,
                                                             platform::ToolRunner& tools);

}  // namespace vantrel::cli
