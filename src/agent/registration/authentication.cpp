#include "agent/registration/authentication.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace vantrel::agent::registration {

namespace {

constexpr std::array<std::string_view, 6> kRevocationWords{
    "invalid ident", "invalid device", "device code", "device check failed", "not authorized", "device revoked",
};

bool is_refusal_status(std::uint16_t status) { return status == 401 || status == 403; }

// A client error that says something about the request: not throttling.
bool is_worded_client_error(std::uint16_t status) { return status >= 400 && status <= 499 && status != 429; }

bool names_a_revocation(std::string_view text) {
    const std::string lowered = util::ascii_lower(text);
    return std::any_of(kRevocationWords.begin(), kRevocationWords.end(),
                       [&lowered](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

}  // namespace

bool is_authentication_error(const AgentError& error) {
    // Only answers of the server carry a status; a parse failure of a 2xx answer
    // (Generic) and transport failures (Api without a status) have none.
    if (error.kind() != ErrorKind::ApiStatus && error.kind() != ErrorKind::Api) {
        return false;
    }
    const std::uint16_t status = error.status();
    if (is_refusal_status(status)) {
        return true;
    }
    return is_worded_client_error(status) && names_a_revocation(error.display());
}

}  // namespace vantrel::agent::registration
