#include "agent/registration/authentication.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::agent::registration {

namespace {

constexpr std::array<std::string_view, 6> kRevocationWords{
    "invalid ident", "invalid device", "device code", "device check failed", "not authorized", "device revoked",
};

constexpr std::array<std::string_view, 4> kGenericStatusWords{"401", "403", "unauthorized", "forbidden"};

bool is_refusal_status(std::uint16_t status) { return status == 401 || status == 403; }

// The words searched for are ASCII, so ASCII lowering is all the comparison needs.
std::string lowercase(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return lowered;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

}  // namespace

bool is_authentication_error(const AgentError& error) {
    switch (error.kind()) {
        case ErrorKind::ApiStatus:
        case ErrorKind::Api:
            // An Api error carries a status only when the HTTP client produced one.
            if (is_refusal_status(error.status())) {
                return true;
            }
            break;
        case ErrorKind::Generic:
            if (contains_any(lowercase(error.text()), kGenericStatusWords)) {
                return true;
            }
            break;
        default:
            break;
    }
    return contains_any(lowercase(error.display()), kRevocationWords);
}

}  // namespace vantrel::agent::registration
