#include "cli/dispatch.hpp"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vantrel::cli {
namespace {

using ::testing::ElementsAre;

asio::awaitable<CommandResult> succeeding() { co_return CommandResult{}; }
asio::awaitable<CommandResult> failing() { co_return command_failed(AgentError::generic("it broke")); }
asio::awaitable<CommandResult> throwing() {
    throw std::runtime_error("filesystem error: cannot convert character sequence");
    co_return CommandResult{};
}

TEST(ConsoleExitCode, AThrownExceptionEndsLikeAFailureWithOneErrorLine) {
    testing::LogCapture logs;
    EXPECT_EQ(testing::run_to_end(exit_code_of(succeeding())), 0);
    EXPECT_EQ(testing::run_to_end(exit_code_of(failing())), 1);
    EXPECT_EQ(testing::run_to_end(exit_code_of(throwing())), 1);
    EXPECT_THAT(logs.messages(),
                ElementsAre("ERROR vantrel_agent: Generic error: it broke",
                            "ERROR vantrel_agent: Generic error: filesystem error: cannot convert character sequence"));
}

}  // namespace
}  // namespace vantrel::cli
