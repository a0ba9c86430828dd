#include "async_test_support.hpp"

namespace vantrel::util {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// with_timeout

class AsyncTimeout : public AsyncFixture {};

TEST_F(AsyncTimeout, TheLimitDecidesBetweenTheResultAndAbandoningTheOperation) {
    struct Case {
        const char* name;
        Duration op_takes;
        Duration limit;
        bool in_time;
    };
    const Case cases[] = {
        {"finishes at once", 0ms, 10s, true},
        {"finishes after a wait", 20ms, 10s, true},
        {"sleeps far past the limit", 10s, 50ms, false},
        {"the limit is already over", 10s, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();

        Trace value_trace;
        std::optional<int> value =
            runtime_->block_on(with_timeout(sleep_then_value(c.op_takes, 7, value_trace), c.limit));
        EXPECT_EQ(value.has_value(), c.in_time);
        if (value) {
            EXPECT_EQ(*value, 7);
        }
        // Abandoned means: unwound before with_timeout returned, and nothing after
        // the waiting point ever ran.
        EXPECT_EQ(*value_trace.passed_wait, c.in_time);
        EXPECT_TRUE(*value_trace.unwound);

        Trace void_trace;
        bool finished = runtime_->block_on(with_timeout(sleep_then_void(c.op_takes, void_trace), c.limit));
        EXPECT_EQ(finished, c.in_time);
        EXPECT_EQ(*void_trace.passed_wait, c.in_time);
        EXPECT_TRUE(*void_trace.unwound);

        EXPECT_LT(Clock::now() - started, kHang);
    }
}

TEST_F(AsyncTimeout, PassesOnValuesThatAreMoveOnlyAndNotDefaultConstructible) {
    std::optional<Token> token = runtime_->block_on(with_timeout(make_token("inside"), 10s));
    ASSERT_TRUE(token);
    EXPECT_EQ(*token->text, "inside");
}

asio::awaitable<int> fail_with(Duration after, std::exception_ptr error) {
    if (after > 0ms) {
        co_await sleep_for(after);
    }
    std::rethrow_exception(error);
    co_return 0;
}

asio::awaitable<void> fail_void_with(Duration after, std::exception_ptr error) {
    co_await fail_with(after, std::move(error));
}

TEST_F(AsyncTimeout, AnExceptionFromTheOperationPropagatesInsteadOfCountingAsTimeout) {
    struct Case {
        const char* name;
        Duration after;
        std::exception_ptr error;
        bool aborted;  // the operation's own operation_aborted is still its own failure
    };
    const Case cases[] = {
        {"thrown at once", 0ms, std::make_exception_ptr(std::runtime_error("boom")), false},
        {"thrown after a wait", 10ms, std::make_exception_ptr(std::runtime_error("boom")), false},
        {"its own operation_aborted", 0ms, std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
         true},
    };
    // The limit only bounds how long a wrong implementation makes this test take.
    constexpr auto kLimit = 3s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool void_op : {false, true}) {
            SCOPED_TRACE(void_op ? "awaitable<void>" : "awaitable<int>");
            try {
                if (void_op) {
                    (void)runtime_->block_on(with_timeout(fail_void_with(c.after, c.error), kLimit));
                } else {
                    (void)runtime_->block_on(with_timeout(fail_with(c.after, c.error), kLimit));
                }
                ADD_FAILURE() << "with_timeout returned instead of throwing";
            } catch (const asio::system_error& error) {
                EXPECT_TRUE(c.aborted) << error.what();
                EXPECT_EQ(error.code(), asio::error::operation_aborted);
            } catch (const std::runtime_error& error) {
                EXPECT_FALSE(c.aborted);
                EXPECT_STREQ(error.what(), "boom");
            }
        }
    }
}

asio::awaitable<std::size_t> inner_limit_inside_outer_or(Trace trace) {
    using namespace asio::experimental::awaitable_operators;
    auto winner = co_await (with_timeout(sleep_then_value(10s, 1, std::move(trace)), 10s) || sleep_for(50ms));
    co_return winner.index();
}

TEST_F(AsyncTimeout, ACancellationFromOutsideReachesTheOperation) {
    Trace nested;
    std::optional<std::optional<int>> outer =
        runtime_->block_on(with_timeout(with_timeout(sleep_then_value(10s, 1, nested), 10s), 50ms));
    EXPECT_FALSE(outer);
    EXPECT_TRUE(*nested.unwound);
    EXPECT_FALSE(*nested.passed_wait);

    Trace raced;
    EXPECT_EQ(runtime_->block_on(inner_limit_inside_outer_or(raced)), 1u);
    EXPECT_TRUE(*raced.unwound);
    EXPECT_FALSE(*raced.passed_wait);
}

}  // namespace
}  // namespace vantrel::util
