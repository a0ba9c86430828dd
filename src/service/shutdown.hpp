#pragma once

// How a request to stop reaches the agent's host: inside the process on the agent
// executor (ShutdownChannel), and from the service manager's thread into the service
// body (StopRequests).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace vantrel::service {

// An unbounded channel of empty messages, used on the agent executor only: the pipe's
// shutdown request and the shutdown-flag watcher send, the host receives.
class ShutdownChannel {
public:
    explicit ShutdownChannel(const asio::any_io_executor& executor);

    void send();
    // Waits for one message and takes it.
    [[nodiscard]] asio::awaitable<void> receive();

private:
    std::size_t pending_ = 0;
    asio::steady_timer signal_;
};

// Why the service body stops waiting: the service manager (or the pipe) asked it to
// stop, or the agent inside it ended by itself.
enum class StopReason { StopRequested, AgentEnded };

// A channel between threads: the service manager's control handler and the agent's
// tasks send, the service body waits on a thread for blocking work.
class StopRequests {
public:
    void send(StopReason reason);
    // Blocks until a message arrives and takes it.
    [[nodiscard]] StopReason receive();

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<StopReason> messages_;
};

}  // namespace vantrel::service
