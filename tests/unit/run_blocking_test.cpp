#include "async_test_support.hpp"

namespace vantrel::util {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// run_blocking

class AsyncRunBlocking : public AsyncFixture {};

struct Placement {
    bool work_on_pool = false;
    bool work_on_io = true;
    bool resumed_on_io = false;
};

asio::awaitable<int> blocking_answer(Runtime& runtime, Placement& placement) {
    int answer = co_await run_blocking(runtime.blocking_pool(), [&] {
        placement.work_on_pool = runtime.blocking_pool().get_executor().running_in_this_thread();
        placement.work_on_io = runtime.io().get_executor().running_in_this_thread();
        return 42;
    });
    placement.resumed_on_io = runtime.io().get_executor().running_in_this_thread();
    co_return answer;
}

asio::awaitable<std::string> blocking_void_and_move_only() {
    std::string text;
    co_await run_blocking(AsyncFixture::runtime_->blocking_pool(), [&text] { text = "void done"; });
    std::unique_ptr<std::string> moved = co_await run_blocking(AsyncFixture::runtime_->blocking_pool(),
                                                               [] { return std::make_unique<std::string>(", moved"); });
    Token token = co_await run_blocking(AsyncFixture::runtime_->blocking_pool(), [] { return Token("; token"); });
    co_return text + *moved + *token.text;
}

TEST_F(AsyncRunBlocking, RunsOnThePoolAndResumesOnTheAwaitingExecutor) {
    Placement placement;
    EXPECT_EQ(runtime_->block_on(blocking_answer(*runtime_, placement)), 42);
    EXPECT_TRUE(placement.work_on_pool);
    EXPECT_FALSE(placement.work_on_io);
    EXPECT_TRUE(placement.resumed_on_io);

    EXPECT_EQ(runtime_->block_on(blocking_void_and_move_only()), "void done, moved; token");
}

asio::awaitable<int> blocking_failure() {
    co_return co_await run_blocking(AsyncFixture::runtime_->blocking_pool(),
                                    []() -> int { throw std::runtime_error("disk on fire"); });
}

TEST_F(AsyncRunBlocking, RethrowsWhatTheWorkThrew) {
    try {
        (void)runtime_->block_on(blocking_failure());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk on fire");
    }
}

TEST_F(AsyncRunBlocking, ATimeoutReturnsAtOnceWhileTheWorkRunsToItsEnd) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto dropped = std::make_shared<std::promise<void>>();
    std::future<void> result_dropped = dropped->get_future();
    auto work_finished = std::make_shared<std::atomic<bool>>(false);

    std::future<std::optional<Payload>> waited =
        spawn(with_timeout(run_blocking(AsyncFixture::runtime_->blocking_pool(),
                                        [opened, dropped, work_finished] {
                                            opened.wait();
                                            *work_finished = true;
                                            return Payload(dropped);
                                        }),
                           50ms));
    // The work is still blocked on the gate: only an abandoned wait can return now.
    const bool returned = ready(waited);
    EXPECT_FALSE(*work_finished);
    gate.set_value();
    ASSERT_TRUE(returned) << "the wait was not abandoned at the limit";
    EXPECT_FALSE(waited.get());

    // The work went on, and its result was destroyed exactly once, on the pool.
    ASSERT_EQ(result_dropped.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(*work_finished);
}

TEST(AsyncRunBlockingPool, UsesTheGivenPoolAndKeepsTheIoContextBusyMeanwhile) {
    asio::io_context io;
    asio::thread_pool pool(1);
    bool on_pool = false;
    int result = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await run_blocking(pool, [&] {
                std::this_thread::sleep_for(20ms);
                on_pool = pool.get_executor().running_in_this_thread();
                return 5;
            });
        },
        asio::detached);
    // run() returns when nothing is left to do; a pending wait must count as work.
    io.run();
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(on_pool);
}

}  // namespace
}  // namespace vantrel::util
