#pragma once

// What the local user interface can ask of the agent, and what it is answered. The
// pipe server turns requests into commands and the results into answers; the work
// itself is switching protection, enrollment and check-ins.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "agent/application.hpp"
#include "ipc_v2/messages.hpp"

namespace vantrel::agent {

namespace command {
struct StartDns {};
struct StopDns {};
struct RegisterDevice {
    std::string code;
    std::optional<std::string> server_url;
};
struct RefreshSettings {};
struct GetStatus {};
struct GetDeviceInfo {};
}  // namespace command

using Command = std::variant<command::StartDns, command::StopDns, command::RegisterDevice, command::RefreshSettings,
                             command::GetStatus, command::GetDeviceInfo>;

// The command's debugging form, the registration code masked:
// RegisterDevice { code: "***", server_url: Some("https://...") }.
[[nodiscard]] std::string debug_form(const Command& command);

struct CommandSuccess {
    std::string message;
};
// Answered as an Error carrying the message; the code stays in the agent's log.
struct CommandFailure {
    std::string message;
    std::string code;
};
using CommandResult = std::variant<CommandSuccess, CommandFailure, ipc_v2::ServiceStatus,
                                   std::optional<ipc_v2::DeviceInfo>, ipc_v2::RegistrationResult>;

// The time of a check-in as the status reports it: RFC 3339 in UTC with the offset
// written "+00:00", fractional seconds only when not zero, in 3, 6 or 9 digits.
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// Carries out one command. Never fails as a whole: every failure is a CommandFailure
// or an unsuccessful RegistrationResult.
[[nodiscard]] asio::awaitable<CommandResult> handle_command(std::shared_ptr<Application> app, Command command);

}  // namespace vantrel::agent
