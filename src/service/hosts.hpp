#pragma once

// The two hosts of the agent: the console daemon and the Windows service.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "errors/agent_error.hpp"
#include "platform/process.hpp"

namespace vantrel::service {

// The console daemon on the calling runtime: runs until a pipe client asks it to shut
// down, then restores DNS and returns.
[[nodiscard]] asio::awaitable<VoidResult> run_console_daemon(asio::thread_pool& blocking_pool,
                                                             platform::ToolRunner& tools);

// Hands the process to the service dispatcher; blocks the calling thread. Once the
// service has reported Stopped the process ends (exit code 0) without returning here.
// A ServiceManagement error when the service manager did not start this process.
[[nodiscard]] VoidResult run_as_service();

}  // namespace vantrel::service
