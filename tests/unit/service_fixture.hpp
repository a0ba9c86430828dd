#pragma once

// The service control tests' machine: a fake service manager and fake tools, short
// waits, the log captured, and no service handle left open at the end.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_service_manager.hpp"
#include "fake_tool_runner.hpp"
#include "test_support.hpp"
#include "windows_service/control.hpp"

namespace vantrel::testing {

inline constexpr windows_service::ControlTimings kShortServiceTimings{
    .start_limit = std::chrono::milliseconds(60),
    .stop_limit = std::chrono::milliseconds(60),
    .removal_limit = std::chrono::milliseconds(60),
    .poll_interval = std::chrono::milliseconds(1),
    .restart_pause = std::chrono::milliseconds(1),
    .force_restart_pause = std::chrono::milliseconds(1)};

inline std::string service_info(std::string_view message) {
    return fmt::format("INFO vantrel_agent::windows_service: {}", message);
}
inline std::string service_warn(std::string_view message) {
    return fmt::format("WARN vantrel_agent::windows_service: {}", message);
}

class ServiceFixture : public ::testing::Test {
protected:
    using State = windows_service::ServiceState;

    void TearDown() override { EXPECT_EQ(scm.open_handles, 0) << "a service handle was left open"; }

    void set(State state) { scm.state = static_cast<std::uint32_t>(state); }

    // taskkill of the service's process ends it: the next queries find it stopped.
    void kill_ends_the_service() {
        tools.otherwise([this](const FakeToolRunner::Call& call) {
            if (call.program == "taskkill") scm.go_through({State::Stopped});
            return FakeToolRunner::Answer{FakeToolRunner::exited(0, "SUCCESS")};
        });
    }

    FakeServiceManager scm;
    FakeToolRunner tools;
    LogCapture logs{"info"};
};

}  // namespace vantrel::testing
