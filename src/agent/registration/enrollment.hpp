#pragma once

// Enrolling the device with the management server: registration by code, polling for
// the administrator's assignment, and loading the stored registration at start.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/application.hpp"
#include "registry/storage.hpp"

namespace vantrel::agent::registration {

// Registers the device with `code` at the custom server, or at the default one. The
// registration is stored before any cell changes; a device that is assigned at once
// gets a check-in, one that is not gets an assignment polling task. Never switches
// protection on.
[[nodiscard]] asio::awaitable<VoidResult> register_with_code(std::shared_ptr<Application> app, std::string code,
                                                             std::optional<std::string> custom_server_url);

// Asks the server every assignment_poll_interval, at most assignment_poll_attempts
// times, whether an administrator has assigned the device, and records the URL when
// one has. Runs as a background task.
[[nodiscard]] asio::awaitable<void> poll_assignment(std::shared_ptr<Application> app);

// The stored registration, if any. A data file whose content is damaged is set aside
// and the device counts as unregistered; any other failure to read it (a file held
// open by another program, no PROGRAMDATA) is returned, and nothing is touched.
[[nodiscard]] asio::awaitable<Result<std::optional<registry::StoredRegistration>>> load_registration_with_recovery(
    const Application& app);

// The in-memory registration of a stored one: the computer name and the MAC address
// read afresh (either failing is the error), an empty token. Points the location
// resolver at the stored DNS-over-HTTPS URL, if any.
[[nodiscard]] asio::awaitable<Result<DeviceRegistration>> with_machine_identity(const Application& app,
                                                                                registry::StoredRegistration stored);

}  // namespace vantrel::agent::registration
