#pragma once

// The body of the Windows service around the daemon: status reports with wait hints
// and check points, the control handler, a limit on the graceful shutdown and a final
// emergency clean-up that leaves no DNS proxy running. The Win32 calls are handed in,
// so the sequence is the same code on Linux tests and in the service.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "errors/agent_error.hpp"
#include "platform/service_host.hpp"
#include "service/shutdown.hpp"

namespace vantrel::service {

inline constexpr std::string_view kServiceName = "VantrelAgent";

enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// "StartPending", "Running", "StopPending", "Stopped".
[[nodiscard]] std::string_view state_name(ServiceState state);

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;

// The record of one report. Stop and shutdown are accepted in every state but the
// pending ones and Stopped: a service that accepts only stop is never told that the
// machine shuts down, and every reboot while protected would skip the restoration.
[[nodiscard]] platform::ServiceStatusRecord status_record(ServiceState state, std::uint32_t check_point,
                                                          std::chrono::seconds wait_hint);

// The service's status reports: the check point of the pending ones counts up from 1
// for the run. `set_status` is the system call (platform::set_service_status).
class StatusReporter {
public:
    using SetStatus = std::function<VoidResult(const platform::ServiceStatusRecord&)>;
    explicit StatusReporter(SetStatus set_status) : set_status_(std::move(set_status)) {}

    void report(ServiceState state, std::chrono::seconds wait_hint);
    // The last report of a service whose agent ended by itself: Stopped with a
    // service-specific error, so that the service manager's recovery acts.
    void report_failed_stop();

private:
    void send(ServiceState state, const platform::ServiceStatusRecord& record);

    SetStatus set_status_;
    std::mutex mutex_;
    std::uint32_t check_point_ = 0;
};

// The control handler: stop and shutdown report stop pending (check point 1, 10 s)
// when `report` is set and send a stop request; interrogate is answered; any other
// control is not implemented.
[[nodiscard]] std::uint32_t handle_service_control(std::uint32_t control, const StatusReporter::SetStatus& report,
                                                   StopRequests& requests);

struct ServiceTimings {
    std::chrono::milliseconds graceful_limit{45'000};
    std::chrono::milliseconds report_interval{500};
};

// What the service body runs: the daemon, stopped through the outside flag, whose
// pipe shutdown request is handed `request_stop`; and the clean-up after it.
struct ServiceBody {
    using DaemonFunction = std::function<asio::awaitable<void>(std::shared_ptr<std::atomic<bool>> outside_flag,
                                                               std::function<void()> request_stop)>;
    DaemonFunction daemon;
    // Stops every DNS proxy process; interfaces are the daemon's stop's to restore.
    std::function<asio::awaitable<VoidResult>()> emergency_cleanup;
};

// Start pending, running; then waits (on a thread of `pool`) for a stop request or
// for the daemon to end by itself; stops the daemon within the graceful limit while
// reporting stop pending, runs the emergency clean-up, and reports stopped.
[[nodiscard]] asio::awaitable<void> run_service(ServiceBody body, StatusReporter& reporter,
                                                std::shared_ptr<StopRequests> requests, asio::thread_pool& pool,
                                                ServiceTimings timings = {});

}  // namespace vantrel::service
