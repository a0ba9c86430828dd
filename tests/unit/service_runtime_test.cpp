#include "service/service_runtime.hpp"

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::service {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::LogCapture;
using Record = platform::ServiceStatusRecord;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t kRunningControls = kAcceptStop | kAcceptShutdown;

Record record(ServiceState state, std::uint32_t check_point, std::uint32_t wait_hint_ms, std::uint32_t controls = 0) {
    return {kServiceWin32OwnProcess, static_cast<std::uint32_t>(state), controls, 0, 0, check_point, wait_hint_ms};
}

// The service body on a runtime of its own, with the reports it made.
struct ServiceRun {
    std::vector<Record> reports() {
        const std::lock_guard lock(mutex);
        return recorded;
    }

    // Runs the body with `daemon`; `from_outside` runs on another thread meanwhile, as
    // the service manager's control handler does.
    void run(ServiceBody::DaemonFunction daemon, std::function<void(ServiceRun&)> from_outside = {}) {
        auto runtime = util::Runtime::create(2, 4).value();
        StatusReporter reporter([this](const Record& sent) {
            const std::lock_guard lock(mutex);
            recorded.push_back(sent);
            return fail_reports ? VoidResult(fail(AgentError::service_management("The handle is invalid.", 6)))
                                : VoidResult{};
        });
        ServiceBody body{.daemon = std::move(daemon), .emergency_cleanup = [this]() -> asio::awaitable<VoidResult> {
                             ++cleanups;
                             co_return VoidResult{};
                         }};
        std::thread outside;
        if (from_outside) outside = std::thread([this, from_outside] { from_outside(*this); });
        runtime->block_on(run_service(std::move(body), reporter, requests, runtime->blocking_pool(), timings));
        if (outside.joinable()) outside.join();
    }

    // Waits (on the outside thread) until the service has reported running.
    void wait_until_running() {
        for (int i = 0; i < 500; ++i) {
            for (const Record& sent : reports()) {
                if (sent.current_state == static_cast<std::uint32_t>(ServiceState::Running)) return;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

    std::mutex mutex;
    std::vector<Record> recorded;
    bool fail_reports = false;
    int cleanups = 0;
    std::shared_ptr<StopRequests> requests = std::make_shared<StopRequests>();
    ServiceTimings timings{.graceful_limit = milliseconds(2'000), .report_interval = milliseconds(20)};
};

// A daemon that runs until it is told to stop.
asio::awaitable<void> obedient_daemon(std::shared_ptr<std::atomic<bool>> outside_flag, std::function<void()>) {
    while (!outside_flag->load()) co_await util::sleep_for(milliseconds(5));
}

TEST(ServiceRuntime, AStopFromTheServiceManagerReportsTheWholeSequence) {
    ServiceRun service;
    const LogCapture logs;
    service.run(obedient_daemon, [](ServiceRun& running) {
        running.wait_until_running();
        const std::uint32_t answer =
            handle_service_control(kControlStop, StatusReporter::SetStatus{}, *running.requests);
        EXPECT_EQ(answer, 0u);
    });

    const std::vector<Record> sent = service.reports();
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[0], record(ServiceState::StartPending, 1, 5'000));
    EXPECT_EQ(sent[1], record(ServiceState::Running, 0, 0, kRunningControls));
    // Stop pending every interval with a check point one higher each time.
    for (std::size_t i = 2; i + 2 < sent.size(); ++i) {
        EXPECT_EQ(sent[i], record(ServiceState::StopPending, static_cast<std::uint32_t>(i), 60'000)) << i;
    }
    EXPECT_EQ(sent[sent.size() - 2],
              record(ServiceState::StopPending, static_cast<std::uint32_t>(sent.size() - 2), 5'000));
    EXPECT_EQ(sent.back(), record(ServiceState::Stopped, 0, 0));
    EXPECT_EQ(service.cleanups, 1);
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("✅ Daemon shutdown gracefully.")));
    EXPECT_THAT(logs.messages(), Contains("ERROR vantrel_agent::service: Performing emergency DNS cleanup..."));
}

TEST(ServiceRuntime, APipeShutdownTakesTheServiceManagersPathToStopped) {
    ServiceRun service;
    service.run([](std::shared_ptr<std::atomic<bool>> outside_flag,
                   std::function<void()> request_stop) -> asio::awaitable<void> {
        request_stop();
        co_await obedient_daemon(outside_flag, {});
    });
    EXPECT_EQ(service.reports().back(), record(ServiceState::Stopped, 0, 0));
    EXPECT_EQ(service.cleanups, 1);
}

TEST(ServiceRuntime, ADaemonPastTheGracefulLimitIsLeftAndTheProxyStoppedAnyway) {
    ServiceRun service;
    service.timings.graceful_limit = milliseconds(150);
    const LogCapture logs;
    service.run([](std::shared_ptr<std::atomic<bool>>,
                   std::function<void()>) -> asio::awaitable<void> { co_await util::sleep_for(seconds(30)); },
                [](ServiceRun& running) {
                    running.wait_until_running();
                    running.requests->send(StopReason::StopRequested);
                });
    EXPECT_THAT(
        logs.messages(),
        Contains("ERROR vantrel_agent::service: ❌ Daemon did not shut down gracefully within the allotted time."));
    EXPECT_EQ(service.cleanups, 1);
    EXPECT_EQ(service.reports().back(), record(ServiceState::Stopped, 0, 0));
}

// A daemon whose start failed leaves no pipe and no main loop: the service must not go
// on reporting running.
TEST(ServiceRuntime, ADaemonThatEndsByItselfStopsTheServiceAsFailed) {
    ServiceRun service;
    service.run([](std::shared_ptr<std::atomic<bool>>, std::function<void()>) -> asio::awaitable<void> { co_return; });
    Record failed = record(ServiceState::Stopped, 0, 0);
    failed.win32_exit_code = kErrorServiceSpecificError;
    failed.service_specific_exit_code = 1;
    EXPECT_EQ(service.reports().back(), failed);
    EXPECT_EQ(service.cleanups, 1);
}

TEST(ServiceRuntime, ARejectedReportIsLoggedAndTheSequenceGoesOn) {
    ServiceRun service;
    service.fail_reports = true;
    const LogCapture logs;
    service.run([](std::shared_ptr<std::atomic<bool>>, std::function<void()>) -> asio::awaitable<void> { co_return; });
    EXPECT_THAT(logs.messages(), Contains("WARN vantrel_agent::service: Failed to set service status to Running: "
                                          "Service management error: The handle is invalid."));
    EXPECT_EQ(service.reports().size(), 4u);
}

TEST(ServiceControlHandler, AnswersEachControlAndPassesStopsOn) {
    const struct {
        std::uint32_t control;
        std::uint32_t answer;
        bool stops;
    } cases[] = {
        {kControlStop, 0, true}, {kControlShutdown, 0, true}, {kControlInterrogate, 0, false}, {2, 120, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        std::vector<Record> sent;
        StopRequests requests;
        const StatusReporter::SetStatus report = [&sent](const Record& record) {
            sent.push_back(record);
            return VoidResult{};
        };
        EXPECT_EQ(handle_service_control(c.control, report, requests), c.answer);
        if (c.stops) {
            EXPECT_EQ(sent, std::vector<Record>{record(ServiceState::StopPending, 1, 10'000)});
            EXPECT_EQ(requests.receive(), StopReason::StopRequested);
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

}  // namespace
}  // namespace vantrel::service
