#pragma once

// The agent's pipe server: one client at a time, one request and one answer per
// connection. It runs on the agent executor for the life of the process.

#include <chrono>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/commands.hpp"
#include "common/agent_config.hpp"
#include "errors/agent_error.hpp"
#include "platform/pipe.hpp"
#include "runtime/async.hpp"

namespace vantrel::ipc_v2 {

// What the server is handed by the service host; it knows nothing else of the agent.
struct ServerContext {
    // Carries out one command (agent::handle_command on the application). Never fails
    // as a whole.
    std::function<asio::awaitable<agent::CommandResult>(agent::Command)> handle_command;
    // Whether a registration is held now: registering again needs an administrator.
    std::function<bool()> registration_held;
    // Sends the request to stop on the shutdown channel (nothing when it is closed);
    // must not wait for the stop.
    std::function<void()> request_shutdown;
    // Told each time the server has taken the pipe's name (tests and test tools).
    std::function<void(platform::PipeListener&)> on_listening;
};

struct ServerOptions {
    std::string pipe_name = AgentConfig{}.pipe_name;
    util::Duration command_limit = std::chrono::seconds(30);
    // For the length and the body together: a client that sends nothing must not hold
    // the pipe, and with it every other client, for good.
    util::Duration read_limit = std::chrono::seconds(10);
    util::Duration close_pause = std::chrono::milliseconds(100);
    util::Duration create_retry = std::chrono::seconds(1);
    util::Duration connect_retry = std::chrono::milliseconds(500);
};

// Serves clients until cancelled; never returns otherwise. Must run on the agent
// executor.
asio::awaitable<void> run_ipc_server(ServerOptions options, ServerContext context);

// One connection: read the request, answer it, pause, close. Every fault is logged
// here; an error is returned only for what the server loop should log as a client
// error.
asio::awaitable<VoidResult> handle_connection(platform::PipeConnection& connection, const ServerContext& context,
                                              const ServerOptions& options);

}  // namespace vantrel::ipc_v2
