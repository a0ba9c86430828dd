#pragma once

// A ToolRunner that answers from a script instead of starting processes, and records
// every command line it was given.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/process.hpp"

namespace vantrel::testing {

class ScriptedTools final : public platform::ToolRunner {
public:
    using CommandLine = std::vector<std::string>;  // program first

    // The output a command line gets; an unscripted command cannot be started.
    void respond(CommandLine command, int exit_code, std::string stdout_text = {}, std::string stderr_text = {}) {
        std::lock_guard lock(mutex_);
        script_[std::move(command)] = platform::ToolOutput{exit_code, std::move(stdout_text), std::move(stderr_text)};
    }

    // Every command waits until `count` commands are running at once (or a generous
    // while has passed), so a test can see whether commands overlap.
    void hold_until_running(std::size_t count) {
        std::lock_guard lock(mutex_);
        rendezvous_ = count;
    }

    [[nodiscard]] std::vector<CommandLine> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    [[nodiscard]] std::size_t most_running() const {
        std::lock_guard lock(mutex_);
        return most_running_;
    }

    asio::awaitable<Result<platform::ToolOutput>> run(std::string program, std::vector<std::string> args) override {
        CommandLine command{std::move(program)};
        command.insert(command.end(), args.begin(), args.end());
        std::size_t rendezvous = 0;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(command);
            ++running_;
            most_running_ = std::max(most_running_, running_);
            rendezvous = rendezvous_;
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Named steps: g++ 12 may destroy a temporary twice in an expression with co_await.
        asio::any_io_executor executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        while (most_running() < rendezvous && std::chrono::steady_clock::now() < give_up) {
            timer.expires_after(std::chrono::milliseconds(1));
            asio::awaitable<void> tick = timer.async_wait(asio::use_awaitable);
            co_await std::move(tick);
        }
        Result<platform::ToolOutput> result = answer(command);
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        co_return result;
    }

private:
    Result<platform::ToolOutput> answer(const CommandLine& command) const {
        std::lock_guard lock(mutex_);
        const auto it = script_.find(command);
        if (it == script_.end()) {
            return fail(AgentError::io("program not found", 2));
        }
        return it->second;
    }

    mutable std::mutex mutex_;
    std::map<CommandLine, platform::ToolOutput> script_;
    std::vector<CommandLine> calls_;
    std::size_t running_ = 0;
    std::size_t most_running_ = 0;
    std::size_t rendezvous_ = 0;
};

}  // namespace vantrel::testing

#include <memory>

#include "util/runtime.hpp"

namespace vantrel::testing {

// Runs a coroutine to its end on a small runtime shared by the tests.
template <typename T>
T run_to_end(asio::awaitable<T> operation) {
    static const std::unique_ptr<util::Runtime> runtime = [] {
        auto created = util::Runtime::create(2, 1);
        return std::move(created.value());
    }();
    return runtime->block_on(std::move(operation));
}

}  // namespace vantrel::testing
