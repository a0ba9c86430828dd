#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/process.hpp"

namespace vantrel::testing {

// Stands in for the system's tools: answers scripted per exact (program, arguments)
// and a record of every call, in order. Safe to call from several coroutines and
// threads at once; a call abandoned while it waits no longer counts as running.
//
//   FakeToolRunner tools;
//   tools.answer("netsh", {"interface", "ip", "show", "dns", "Wi-Fi"}, FakeToolRunner::exited(0, "..."));
//   tools.answer("taskkill", {"/F", "/IM", "dnsproxy.exe"}, FakeToolRunner::exited(128, "", "ERROR: not found"));
//
// Several answers for the same call are given out in order, the last one repeating.
// A call without a scripted answer goes to the fallback handler when there is one,
// otherwise it fails like a program that does not exist.
class FakeToolRunner final : public platform::ToolRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;

        friend bool operator==(const Call&, const Call&) = default;
    };

    struct Answer {
        Result<platform::ToolOutput> outcome;
        // How long the tool takes; the wait honours cancellation like a real child.
        std::chrono::milliseconds delay{0};
    };

    using Handler = std::function<Answer(const Call&)>;
    using CommandLine = std::vector<std::string>;  // the program first

    [[nodiscard]] static Result<platform::ToolOutput> exited(int code, std::string out = "", std::string err = "") {
        return platform::ToolOutput{code, std::move(out), std::move(err)};
    }
    [[nodiscard]] static Result<platform::ToolOutput> not_started() {
        return fail(AgentError::io("No such file or directory (os error 2)", 2));
    }

    void answer(std::string program, std::vector<std::string> args, Result<platform::ToolOutput> outcome,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        std::lock_guard lock(mutex_);
        answers_[Call{std::move(program), std::move(args)}].push_back(Answer{std::move(outcome), delay});
    }

    // The one answer a command line gets from now on (program first).
    void respond(CommandLine command, int exit_code, std::string out = {}, std::string err = {}) {
        std::string program = command.front();
        command.erase(command.begin());
        std::lock_guard lock(mutex_);
        auto& queue = answers_[Call{std::move(program), std::move(command)}];
        queue.clear();
        queue.push_back(Answer{exited(exit_code, std::move(out), std::move(err)), std::chrono::milliseconds(0)});
    }

    // Every call waits until `count` calls are running at once (or a generous while has
    // passed), so a test can see whether commands overlap; most_running() tells.
    void hold_until_running(std::size_t count) {
        std::lock_guard lock(mutex_);
        rendezvous_ = count;
    }

    [[nodiscard]] std::size_t most_running() const {
        std::lock_guard lock(mutex_);
        return most_running_;
    }

    // Answers every call that has no scripted answer (it may inspect the arguments).
    // It runs under the runner's lock, so it must not call the runner itself.
    void otherwise(Handler handler) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(handler);
    }

    [[nodiscard]] std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // The calls as command lines, program first.
    [[nodiscard]] std::vector<CommandLine> command_lines() const {
        std::lock_guard lock(mutex_);
        std::vector<CommandLine> lines;
        for (const Call& call : calls_) {
            CommandLine line{call.program};
            line.insert(line.end(), call.args.begin(), call.args.end());
            lines.push_back(std::move(line));
        }
        return lines;
    }

    [[nodiscard]] std::size_t count(const std::string& program, const std::vector<std::string>& args) const {
        std::lock_guard lock(mutex_);
        const Call wanted{program, args};
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), wanted));
    }

    asio::awaitable<Result<platform::ToolOutput>> run(std::string program, std::vector<std::string> args) override {
        Answer answer = take(Call{std::move(program), std::move(args)});
        // A call abandoned while it waits (a time limit, a cancelled task) has ended as well.
        const Running running(*this);
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (most_running() < rendezvous() && std::chrono::steady_clock::now() < give_up) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (answer.delay.count() > 0) {
            timer.expires_after(answer.delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return std::move(answer.outcome);
    }

private:
    class Running {
    public:
        explicit Running(FakeToolRunner& runner) : runner_(runner) {}
        ~Running() { runner_.finished(); }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        FakeToolRunner& runner_;
    };

    [[nodiscard]] std::size_t rendezvous() const {
        std::lock_guard lock(mutex_);
        return rendezvous_;
    }

    void finished() {
        std::lock_guard lock(mutex_);
        --running_;
    }

    Answer take(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        most_running_ = std::max(most_running_, ++running_);
        if (auto found = answers_.find(call); found != answers_.end() && !found->second.empty()) {
            std::deque<Answer>& queue = found->second;
            Answer next = queue.front();
            if (queue.size() > 1) {
                queue.pop_front();
            }
            return next;
        }
        if (fallback_) {
            return fallback_(call);
        }
        return Answer{not_started(), std::chrono::milliseconds(0)};
    }

    struct CallLess {
        bool operator()(const Call& a, const Call& b) const {
            return std::tie(a.program, a.args) < std::tie(b.program, b.args);
        }
    };

    mutable std::mutex mutex_;
    std::map<Call, std::deque<Answer>, CallLess> answers_;
    std::vector<Call> calls_;
    Handler fallback_;
    std::size_t running_ = 0;
    std::size_t most_running_ = 0;
    std::size_t rendezvous_ = 0;
};

}  // namespace vantrel::testing
