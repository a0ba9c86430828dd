#pragma once

// The console's run modes: the daemon (--daemon, and no argument at all) and the
// Windows service (--service).

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "cli/console.hpp"
#include "platform/process.hpp"

namespace vantrel::cli {

// `announce_failure`: --daemon logs "Daemon failed: ..." before failing; the bare
// invocation fails without it.
[[nodiscard]] asio::awaitable<CommandResult> run_daemon_mode(asio::thread_pool& blocking_pool,
                                                             platform::ToolRunner& tools, bool announce_failure);

[[nodiscard]] asio::awaitable<CommandResult> run_service_mode(asio::thread_pool& blocking_pool);

}  // namespace vantrel::cli
