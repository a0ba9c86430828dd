#pragma once

#include <optional>
#include <string>

namespace vantrel {

// The current registration as the running agent knows it. Only ident, device, the
// DNS-over-HTTPS URL and the server URL are stored; token, hostname and MAC address
// live in memory (a record rebuilt from the data file has an empty token and the
// hostname and MAC address read afresh).
struct DeviceRegistration {
    std::string ident;
    std::string device;
    // The registration answer's `aux`, trimmed; empty when it had none.
    std::string token;
    // The computer name at registration.
    std::string hostname;
    std::string mac_address;
    // The custom server URL given with the code, or the default one.
    std::string registration_server_url;
    // Absent while the device is not assigned.
    std::optional<std::string> dns_server_url;

    bool operator==(const DeviceRegistration&) const = default;
};

}  // namespace vantrel
