#include "agent/registration/authentication.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vantrel::agent::registration {
namespace {

struct Case {
    const char* name;
    AgentError error;
    bool expected;
};

// Revocation deletes the registration and the saved DNS settings, so only the server's
// own refusal may lead to it, never an incident of the server or of the network.
TEST(IsAuthenticationError, OnlyTheServersRefusalRevokes) {
    const std::vector<Case> cases{
        {"401", AgentError::api_status(401, "401 Unauthorized: no"), true},
        {"403", AgentError::api_status(403, "403 Forbidden: {}"), true},
        {"404 naming an invalid ident", AgentError::api_status(404, "404 Not Found: Invalid IDENT given"), true},
        {"404 saying device revoked", AgentError::api_status(404, "404 Not Found: DEVICE Revoked"), true},
        {"400 naming a device code", AgentError::api_status(400, "400 Bad Request: bad Device Code"), true},
        {"404 plain", AgentError::api_status(404, "404 Not Found: nothing here"), false},
        {"404 with 403 in its body", AgentError::api_status(404, "404 Not Found: see 403"), false},
        {"429 saying device revoked", AgentError::api_status(429, "429 Too Many Requests: device revoked"), false},
        {"500 saying device check failed",
         AgentError::api_status(500, "500 Internal Server Error: Device check failed: database timeout"), false},
        {"503 with 403 in its body", AgentError::api_status(503, "503 Service Unavailable: 403"), false},
        {"transport failure", AgentError::api("Couldn't connect to server", HttpFailure{false, true}), false},
        {"transport failure naming an invalid device", AgentError::api("Invalid device header"), false},
        {"maintenance page that did not parse",
         AgentError::generic("Failed to parse device check response: x. Response was: <h1>403 Forbidden</h1>"), false},
        {"generic unauthorized", AgentError::generic("Unauthorized, device revoked"), false},
        {"timeout", AgentError::timeout("took 401 ms: device revoked"), false},
        {"io", AgentError::io("wrong Device Code"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_authentication_error(c.error), c.expected) << c.name << ": " << c.error.display();
    }
}

}  // namespace
}  // namespace vantrel::agent::registration
