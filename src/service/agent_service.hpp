#pragma once

// The complete agent of one host (the console daemon or the Windows service): the
// application, its pipe server and its background tasks, started together and stopped
// with every changed interface restored.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "agent/application.hpp"
#include "common/agent_config.hpp"
#include "dns/resolver.hpp"
#include "ipc_v2/server.hpp"
#include "platform/process.hpp"
#include "service/shutdown.hpp"
#include "runtime/async.hpp"
#include "runtime/task_group.hpp"

namespace vantrel::service {

inline constexpr std::string_view kTarget = "vantrel_agent::service";

// What a host builds the agent from: the process's runtime and its outside world.
struct HostParts {
    asio::any_io_executor executor;
    asio::thread_pool& blocking_pool;
    platform::ToolRunner& tools;
    dns::ResolverFactory& resolvers;
    // The pause after starting the pipe server, and how often the shutdown-flag
    // watcher looks at the outside flag.
    std::chrono::milliseconds ipc_settle{500};
    std::chrono::milliseconds watcher_period{100};
    ipc_v2::ServerOptions ipc;
};

struct AgentService {
    AgentService(AgentConfig config, std::shared_ptr<agent::Application> app, const HostParts& parts);

    const AgentConfig settings;
    const std::shared_ptr<agent::Application> application;
    // Set once by the stop; the main loop and the periodic check-in end at it.
    const std::shared_ptr<std::atomic<bool>> stop_flag;
    ShutdownChannel shutdown;
    // The one receiver of the shutdown channel.
    util::AsyncMutex receiver;
    ipc_v2::ServerOptions ipc_options;
    ipc_v2::ServerContext ipc_context;
    std::chrono::milliseconds ipc_settle;
    // The pipe server; it runs until the process ends (tests cancel it).
    util::TaskGroup tasks;
};

// Builds the application object (its failure is returned) and what the pipe server
// is handed: the pipe's shutdown request goes to `on_shutdown_request` when given,
// otherwise to the service's shutdown channel.
[[nodiscard]] asio::awaitable<Result<std::shared_ptr<AgentService>>> create_agent_service(
    AgentConfig settings, HostParts& parts, std::function<void()> on_shutdown_request = {});

// Starts the application, then the pipe server, then the main loop and the check-in.
// A failed start starts nothing.
[[nodiscard]] asio::awaitable<VoidResult> start_agent_service(std::shared_ptr<AgentService> service);

// Returns once a shutdown message has arrived.
[[nodiscard]] asio::awaitable<void> wait_for_shutdown(std::shared_ptr<AgentService> service);

// Sets the stop flag and stops the application, which restores DNS.
[[nodiscard]] asio::awaitable<VoidResult> stop_agent_service(std::shared_ptr<AgentService> service);

// The console daemon: runs until a client sends the pipe's shutdown request.
[[nodiscard]] asio::awaitable<VoidResult> run_daemon(HostParts& parts);

// The daemon inside the service: runs until `outside_flag` is set. The pipe's
// shutdown request goes to `on_shutdown_request`. Never fails; its failures are
// logged as "Daemon failed: ...".
[[nodiscard]] asio::awaitable<void> run_daemon_with_shutdown_flag(HostParts& parts,
                                                                  std::shared_ptr<std::atomic<bool>> outside_flag,
                                                                  std::function<void()> on_shutdown_request);

}  // namespace vantrel::service
