#pragma once

// The console commands on the agent's Windows service: install, remove, start, stop,
// kill, and look at or fix its state and start type. Each runs to its end in the
// console process and talks to a running service only through the service manager.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "cli/console.hpp"
#include "platform/process.hpp"

namespace vantrel::cli {

[[nodiscard]] asio::awaitable<CommandResult> install_command(platform::ToolRunner& tools);
[[nodiscard]] asio::awaitable<CommandResult> install_fresh_command(asio::thread_pool& blocking_pool,
                                                                   platform::ToolRunner& tools);
[[nodiscard]] asio::awaitable<CommandResult> uninstall_command(asio::thread_pool& blocking_pool,
                                                               platform::ToolRunner& tools, bool preserve_data);
[[nodiscard]] asio::awaitable<CommandResult> start_command(platform::ToolRunner& tools);
[[nodiscard]] asio::awaitable<CommandResult> stop_command(platform::ToolRunner& tools);
[[nodiscard]] asio::awaitable<CommandResult> restart_command(platform::ToolRunner& tools);
[[nodiscard]] asio::awaitable<CommandResult> force_restart_command(platform::ToolRunner& tools);
[[nodiscard]] asio::awaitable<CommandResult> kill_process_command(platform::ToolRunner& tools);
[[nodiscard]] asio::awaitable<CommandResult> status_command(platform::ToolRunner& tools);
[[nodiscard]] asio::awaitable<CommandResult> check_service_type_command(platform::ToolRunner& tools);
[[nodiscard]] asio::awaitable<CommandResult> enable_auto_start_command(platform::ToolRunner& tools);
[[nodiscard]] asio::awaitable<CommandResult> fix_disabled_service_command(platform::ToolRunner& tools);

}  // namespace vantrel::cli
