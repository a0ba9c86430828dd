#pragma once

// Long-lived tasks of the agent, and the way into the agent executor from other threads.

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/steady_timer.hpp>

namespace vantrel::util {

// The agent's long-lived tasks (pipe server, main loop, check-ins, pumps), so that the
// daemon and the service have one clean-up path: cancel them all, then wait for all.
// A task that fails (an escaping exception) is logged with its name; it never takes
// the process down. A task the group cancelled that ends by the cancellation's own
// "operation aborted" has not failed: that is its way out. Every member is used on the
// agent executor.
class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor executor);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Tasks still running are cancelled; nobody waits for them.
    ~TaskGroup();

    // Starts `task` on the group's executor.
    void spawn(std::string name, asio::awaitable<void> task);
    // Asks every running task to stop at its next waiting point.
    void cancel_all(asio::cancellation_type_t type = asio::cancellation_type::terminal);
    // Returns once no task of the group is running (at once when none is).
    asio::awaitable<void> wait_all();

    [[nodiscard]] std::size_t running() const;

private:
    struct Task {
        std::string name;
        asio::cancellation_signal signal;
        bool cancelled = false;
    };
    struct State {
        explicit State(const asio::any_io_executor& on) : executor(on), idle(on) {}
        asio::any_io_executor executor;
        std::list<Task> tasks;
        // Waiters of wait_all sleep on this timer; the last task to end wakes them.
        asio::steady_timer idle;
    };

    static void finished(const std::shared_ptr<State>& state, std::list<Task>::iterator task, std::exception_ptr error);

    std::shared_ptr<State> state_;
};

// A cancellation that any thread may request, delivered on the agent executor: bind
// `slot()` to an operation started there, and call `request()` from anywhere.
class CrossThreadCancel {
public:
    explicit CrossThreadCancel(asio::any_io_executor executor);

    // For the operation on the agent executor; valid while this object lives.
    [[nodiscard]] asio::cancellation_slot slot();
    // Thread-safe: posts the emission to the agent executor.
    void request(asio::cancellation_type_t type = asio::cancellation_type::terminal);

private:
    struct State {
        asio::cancellation_signal signal;
    };
    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace vantrel::util
