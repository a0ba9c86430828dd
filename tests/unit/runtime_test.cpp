#include "async_test_support.hpp"

namespace vantrel::util {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Runtime

asio::awaitable<int> answer() {
    co_await sleep_for(1ms);
    co_return 42;
}

asio::awaitable<bool> runs_on_io_thread(Runtime& runtime) {
    co_return runtime.io().get_executor().running_in_this_thread();
}

asio::awaitable<void> fails() {
    co_await sleep_for(0ms);
    throw std::runtime_error("main failed");
}

TEST(Runtime, CreateSizesItselfFromTheProcessorsAndBlockOnReturnsValues) {
    auto created = Runtime::create();
    ASSERT_TRUE(created);
    Runtime& runtime = **created;
    EXPECT_GE(runtime.io_thread_count(), 1u);
    EXPECT_EQ(runtime.io_thread_count(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_GE(runtime.blocking_thread_count(), 4u);
    EXPECT_GE(runtime.blocking_thread_count(), runtime.io_thread_count());

    EXPECT_EQ(runtime.block_on(answer()), 42);
    EXPECT_TRUE(runtime.block_on(runs_on_io_thread(runtime)));
    EXPECT_EQ(*runtime.block_on(make_token("moved out")).text, "moved out");
    runtime.block_on(sleep_for(0ms));
}

TEST(Runtime, BlockOnRethrowsTheFailureOfMain) {
    auto runtime = make_runtime(1, 1);
    EXPECT_THROW(runtime->block_on(fails()), std::runtime_error);
    // And the runtime goes on serving.
    EXPECT_EQ(runtime->block_on(answer()), 42);
}

asio::awaitable<bool> block_on_from_inside(Runtime& runtime) {
    try {
        (void)runtime.block_on(answer());
    } catch (const std::logic_error&) {
        co_return true;
    }
    co_return false;
}

TEST(Runtime, BlockOnFromOneOfItsOwnThreadsIsRefused) {
    auto runtime = make_runtime(1, 1);
    EXPECT_TRUE(runtime->block_on(block_on_from_inside(*runtime)));
}

TEST(Runtime, AnIoThreadSurvivesAHandlerThatThrows) {
    auto runtime = make_runtime(1, 1);
    asio::post(runtime->io(), [] { throw std::runtime_error("stray handler failure"); });
    EXPECT_EQ(runtime->block_on(answer()), 42);
}

asio::awaitable<void> long_task(std::shared_ptr<std::promise<void>> started, Trace trace) {
    OnUnwind on_unwind{trace.unwound};
    started->set_value();
    co_await sleep_for(10s);
    *trace.passed_wait = true;
}

TEST(Runtime, DestructionAbandonsDetachedTasks) {
    Trace trace;
    auto started = std::make_shared<std::promise<void>>();
    auto runtime = make_runtime(2, 2);
    asio::co_spawn(runtime->executor(), long_task(started, trace), asio::detached);
    ASSERT_EQ(started->get_future().wait_for(kHang), std::future_status::ready);

    const auto stopping = Clock::now();
    runtime.reset();
    EXPECT_LT(Clock::now() - stopping, kHang);
    EXPECT_FALSE(*trace.passed_wait);
    EXPECT_TRUE(*trace.unwound);
}

}  // namespace
}  // namespace vantrel::util
