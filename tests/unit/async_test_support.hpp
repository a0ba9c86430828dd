#pragma once

// What the tests of the runtime and the coroutine helpers share: probes that show
// whether a coroutine passed its waiting point or was unwound, and a runtime with
// several io threads.

#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vantrel::util {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond anything these tests need: reaching it means something hangs.
constexpr auto kHang = 5s;

template <typename T>
inline bool ready(std::future<T>& future) {
    return future.wait_for(kHang) == std::future_status::ready;
}

template <typename Predicate>
inline bool eventually(Predicate predicate) {
    const auto deadline = Clock::now() + kHang;
    while (!predicate()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Sets a flag when the coroutine frame that holds it is destroyed.
struct OnUnwind {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OnUnwind() { *flag = true; }
};

struct Trace {
    std::shared_ptr<std::atomic<bool>> passed_wait = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> unwound = std::make_shared<std::atomic<bool>>(false);
};

inline asio::awaitable<int> sleep_then_value(Duration wait, int value, Trace trace) {
    OnUnwind on_unwind{trace.unwound};
    co_await sleep_for(wait);
    *trace.passed_wait = true;
    co_return value;
}

inline asio::awaitable<void> sleep_then_void(Duration wait, Trace trace) {
    OnUnwind on_unwind{trace.unwound};
    co_await sleep_for(wait);
    *trace.passed_wait = true;
}

// Move-only and without a default constructor.
struct Token {
    explicit Token(std::string value) : text(std::make_unique<std::string>(std::move(value))) {}
    std::unique_ptr<std::string> text;
};

inline asio::awaitable<Token> make_token(std::string text) {
    co_await sleep_for(0ms);
    co_return Token(std::move(text));
}

// Signals when the one live instance is destroyed; a second destruction of a live
// instance would set the promise twice and abort the test binary.
struct Payload {
    explicit Payload(std::shared_ptr<std::promise<void>> signal) : on_drop(std::move(signal)) {}
    Payload(Payload&&) noexcept = default;
    Payload& operator=(Payload&&) = delete;
    ~Payload() {
        if (on_drop) {
            on_drop->set_value();
        }
    }
    std::shared_ptr<std::promise<void>> on_drop;
};

inline std::unique_ptr<Runtime> make_runtime(std::size_t io_threads = 4, std::size_t blocking_threads = 4) {
    auto created = Runtime::create(io_threads, blocking_threads);
    if (!created) {
        throw std::runtime_error(created.error().display());
    }
    return std::move(*created);
}

// Each suite shares a runtime with several io threads, so that even a one-core
// machine runs the coroutines concurrently. (One per suite rather than per test:
// starting and joining threads is slow under Wine.)
class AsyncFixture : public ::testing::Test {
public:
    static void SetUpTestSuite() { runtime_ = make_runtime(); }
    static void TearDownTestSuite() { runtime_.reset(); }

    template <typename T>
    static std::future<T> spawn(asio::awaitable<T> op) {
        return asio::co_spawn(runtime_->executor(), std::move(op), asio::use_future);
    }

    // On the io threads themselves rather than the agent executor: for the primitives
    // that promise to work from any thread (AsyncMutex). Nothing started here may use
    // with_timeout, which needs a serial executor.
    template <typename T>
    static std::future<T> spawn_on_io_threads(asio::awaitable<T> op) {
        return asio::co_spawn(runtime_->io(), std::move(op), asio::use_future);
    }

    static inline std::unique_ptr<Runtime> runtime_;
};

}  // namespace vantrel::util
