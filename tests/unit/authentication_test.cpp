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

TEST(IsAuthenticationError, Table) {
    const std::vector<Case> cases{
        {"status 401", AgentError::api_status(401, "401 Unauthorized: no"), true},
        {"status 403", AgentError::api_status(403, "403 Forbidden: {}"), true},
        {"status 404 plain", AgentError::api_status(404, "404 Not Found: nothing here"), false},
        {"status 404 naming an invalid ident", AgentError::api_status(404, "404 Not Found: Invalid IDENT given"), true},
        {"status 400 with device revoked", AgentError::api_status(400, "400 Bad Request: DEVICE Revoked"), true},
        {"status 500 mentioning 403 in the body", AgentError::api_status(500, "500 Internal Server Error: 403"), false},
        {"status 503", AgentError::api_status(503, "503 Service Unavailable: later"), false},
        {"transport failure", AgentError::api("Couldn't connect to server", HttpFailure{false, true}), false},
        {"transport failure naming an invalid device", AgentError::api("Invalid device header"), true},
        {"generic with 403", AgentError::generic("server said 403"), true},
        {"generic unauthorized", AgentError::generic("UnAuthorized access"), true},
        {"generic forbidden", AgentError::generic("Forbidden"), true},
        {"generic parse failure", AgentError::generic("Failed to parse device check response: x"), false},
        {"generic device check failed", AgentError::generic("Device check failed for this machine"), true},
        {"timeout 401 is only a number there", AgentError::timeout("took 401 ms"), false},
        {"validation not authorized", AgentError::validation("Not authorized to do that"), true},
        {"io device code", AgentError::io("wrong Device Code"), true},
        {"dns unrelated", AgentError::dns("no answer"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_authentication_error(c.error), c.expected) << c.name << ": " << c.error.display();
    }
}

}  // namespace
}  // namespace vantrel::agent::registration
