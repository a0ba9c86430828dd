#include "service/service_runtime.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "service/agent_service.hpp"
#include "runtime/async.hpp"
#include "util/log.hpp"

namespace vantrel::service {

namespace {

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

bool is_pending(ServiceState state) {
    return state == ServiceState::StartPending || state == ServiceState::StopPending;
}

// What the service body knows of the daemon task; shared with its completion handler,
// which may run after the body has given up on it.
struct DaemonEnd {
    bool finished = false;
    std::exception_ptr failure;
};

}  // namespace

std::string_view state_name(ServiceState state) {
    switch (state) {
        case ServiceState::StartPending: return "StartPending";
        case ServiceState::Running: return "Running";
        case ServiceState::StopPending: return "StopPending";
        case ServiceState::Stopped: return "Stopped";
    }
    return "Unknown";
}

platform::ServiceStatusRecord status_record(ServiceState state, std::uint32_t check_point,
                                            std::chrono::seconds wait_hint) {
    platform::ServiceStatusRecord record;
    record.service_type = kServiceWin32OwnProcess;
    record.current_state = static_cast<std::uint32_t>(state);
    record.controls_accepted = is_pending(state) || state == ServiceState::Stopped ? 0 : kAcceptStop | kAcceptShutdown;
    record.check_point = is_pending(state) ? check_point : 0;
    record.wait_hint_ms = static_cast<std::uint32_t>(std::chrono::milliseconds(wait_hint).count());
    return record;
}

void StatusReporter::report(ServiceState state, std::chrono::seconds wait_hint) {
    std::uint32_t check_point = 0;
    if (is_pending(state)) {
        const std::lock_guard lock(mutex_);
        check_point = ++check_point_;
    }
    send(state, status_record(state, check_point, wait_hint));
}

void StatusReporter::report_failed_stop() {
    platform::ServiceStatusRecord record = status_record(ServiceState::Stopped, 0, std::chrono::seconds(0));
    record.win32_exit_code = kErrorServiceSpecificError;
    record.service_specific_exit_code = 1;
    send(ServiceState::Stopped, record);
}

void StatusReporter::send(ServiceState state, const platform::ServiceStatusRecord& record) {
    const VoidResult sent = set_status_(record);
    if (!sent) {
        log_warn(kTarget, "Failed to set service status to {}: {}", state_name(state), sent.error().display());
    }
}

std::uint32_t handle_service_control(std::uint32_t control, const StatusReporter::SetStatus& report,
                                     StopRequests& requests) {
    switch (control) {
        case kControlStop:
        case kControlShutdown:
            log_info(kTarget, "Received STOP/SHUTDOWN signal from Windows SCM.");
            if (report) {
                const VoidResult reported =
                    report(status_record(ServiceState::StopPending, 1, std::chrono::seconds(10)));
                (void)reported;
            }
            requests.send(StopReason::StopRequested);
            return 0;
        case kControlInterrogate: return 0;
        default: return kErrorCallNotImplemented;
    }
}

asio::awaitable<void> run_service(ServiceBody body, StatusReporter& reporter, std::shared_ptr<StopRequests> requests,
                                  asio::thread_pool& pool, ServiceTimings timings) {
    using Clock = std::chrono::steady_clock;
    reporter.report(ServiceState::StartPending, std::chrono::seconds(5));

    auto outside_flag = std::make_shared<std::atomic<bool>>(false);
    auto end = std::make_shared<DaemonEnd>();
    // The pipe's shutdown request takes the service manager's path, so the service
    // reports stopped and its process ends.
    auto request_stop = [requests] { requests->send(StopReason::StopRequested); };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, body.daemon(outside_flag, request_stop), [end, requests](std::exception_ptr failure) {
        end->failure = failure;
        end->finished = true;
        requests->send(StopReason::AgentEnded);
    });
    reporter.report(ServiceState::Running, std::chrono::seconds(0));

    auto wait = [requests] { return requests->receive(); };
    const StopReason reason = co_await util::run_blocking(pool, std::move(wait));

    // A daemon that ended by itself (its start failed) leaves a service with neither
    // pipe nor main loop: it stops, reported as failed, so that recovery can act.
    const bool agent_ended = reason == StopReason::AgentEnded;
    if (agent_ended) {
        log_error(kTarget, "The agent ended without a stop request - stopping the service");
    } else {
        log_info(kTarget, "Service stop requested - beginning graceful shutdown.");
        reporter.report(ServiceState::StopPending, std::chrono::seconds(60));
        log_info(kTarget, "Signaling daemon to shut down...");
        outside_flag->store(true);
        const Clock::time_point began = Clock::now();
        bool timed_out = false;
        while (!end->finished) {
            if (Clock::now() - began >= timings.graceful_limit) {
                timed_out = true;
                break;
            }
            reporter.report(ServiceState::StopPending, std::chrono::seconds(60));
            co_await util::sleep_for(timings.report_interval);
        }
        if (timed_out) {
            log_error(kTarget, "❌ Daemon did not shut down gracefully within the allotted time.");
        } else if (end->failure) {
            log_error(kTarget, "❌ Daemon task panicked during shutdown: {}", failure_text(end->failure));
        } else {
            log_info(kTarget, "✅ Daemon shutdown gracefully.");
        }
    }

    log_error(kTarget, "Performing emergency DNS cleanup...");
    const VoidResult cleaned = co_await body.emergency_cleanup();
    if (!cleaned) {
        log_error(kTarget, "Emergency DNS cleanup failed: {}", cleaned.error().display());
    }
    reporter.report(ServiceState::StopPending, std::chrono::seconds(5));
    log_info(kTarget, "Service shutdown sequence complete.");
    if (agent_ended) {
        reporter.report_failed_stop();
    } else {
        reporter.report(ServiceState::Stopped, std::chrono::seconds(0));
    }
}

}  // namespace vantrel::service
