#include "fake_tool_runner.hpp"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeToolRunner, AnswersInScriptedOrderAndRecordsEveryCall) {
    auto runtime = util::Runtime::create(2, 1);
    ASSERT_TRUE(runtime);
    FakeToolRunner tools;
    const std::vector<std::string> show = {"interface", "ip", "show", "dns", "Wi-Fi 2"};
    tools.answer("netsh", show, FakeToolRunner::exited(1, "", "busy"));
    tools.answer("netsh", show, FakeToolRunner::exited(0, "servers"));
    tools.otherwise([](const FakeToolRunner::Call& call) {
        return FakeToolRunner::Answer{FakeToolRunner::exited(call.program == "getmac" ? 0 : 9)};
    });

    auto run = [&](std::string program, std::vector<std::string> args) {
        return (*runtime)->block_on(tools.run(std::move(program), std::move(args)));
    };
    Result<platform::ToolOutput> first = run("netsh", show);
    Result<platform::ToolOutput> second = run("netsh", show);
    Result<platform::ToolOutput> third = run("netsh", show);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->stderr_text, "busy");
    EXPECT_EQ(second->stdout_text, "servers");
    EXPECT_EQ(third->stdout_text, "servers") << "the last answer repeats";
    EXPECT_EQ(run("getmac", {"/fo", "csv"})->exit_code, 0);
    EXPECT_EQ(run("netsh", {"other"})->exit_code, 9);
    EXPECT_EQ(tools.count("netsh", show), 3u);
    EXPECT_EQ(tools.calls().back(), (FakeToolRunner::Call{"netsh", {"other"}}));

    FakeToolRunner bare;
    Result<platform::ToolOutput> missing = (*runtime)->block_on(bare.run("netsh", {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(FakeToolRunner, ServesConcurrentCallersAndASlowAnswerCanBeAbandoned) {
    auto runtime = util::Runtime::create(4, 1);
    ASSERT_TRUE(runtime);
    FakeToolRunner tools;
    tools.otherwise([](const FakeToolRunner::Call& call) {
        return FakeToolRunner::Answer{FakeToolRunner::exited(0, call.args.at(0))};
    });
    tools.answer("powershell", {"-Command", "slow"}, FakeToolRunner::exited(0), 10s);

    std::vector<std::future<Result<platform::ToolOutput>>> runs;
    for (int i = 0; i < 50; ++i) {
        runs.push_back(
            asio::co_spawn((*runtime)->executor(), tools.run("netsh", {std::to_string(i)}), asio::use_future));
    }
    for (int i = 0; i < 50; ++i) {
        Result<platform::ToolOutput> ran = runs[i].get();
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->stdout_text, std::to_string(i));
    }
    EXPECT_EQ(tools.calls().size(), 50u);

    std::optional<Result<platform::ToolOutput>> limited =
        (*runtime)->block_on(util::with_timeout(tools.run("powershell", {"-Command", "slow"}), 50ms));
    EXPECT_FALSE(limited);
}

TEST(FakeToolRunner, AnAbandonedCallStopsCountingAsRunning) {
    auto runtime = util::Runtime::create(2, 1);
    ASSERT_TRUE(runtime);
    FakeToolRunner tools;
    tools.answer("powershell", {"-Command", "slow"}, FakeToolRunner::exited(0), 10s);
    tools.answer("netsh", {"quick"}, FakeToolRunner::exited(0));

    std::optional<Result<platform::ToolOutput>> limited =
        (*runtime)->block_on(util::with_timeout(tools.run("powershell", {"-Command", "slow"}), 20ms));
    ASSERT_FALSE(limited);
    ASSERT_TRUE((*runtime)->block_on(tools.run("netsh", {"quick"})));

    EXPECT_EQ(tools.most_running(), 1u) << "the abandoned call still counted when the next one ran";
    EXPECT_EQ(tools.calls().size(), 2u);
}

}  // namespace
}  // namespace vantrel::testing
