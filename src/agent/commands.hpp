#pragma once

// What the local user interface can ask of the agent, and what it is answered. The
// pipe server turns requests into commands and the results into answers; the work
// itself is switching protection, enrollment and check-ins.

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

// Carries out one command. Never fails as a whole: every failure is a CommandFailure
// or an unsuccessful RegistrationResult.
[[nodiscard]] asio::awaitable<CommandResult> handle_command(std::shared_ptr<Application> app, Command command);

}  // namespace vantrel::agent
