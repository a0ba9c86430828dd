#include "agent/state.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace vantrel::agent {

std::string_view state_name(AgentState::Kind kind) {
    switch (kind) {
        case AgentState::Kind::Unregistered: return "Unregistered";
        case AgentState::Kind::Registered: return "Registered";
        case AgentState::Kind::Active: return "Active";
        case AgentState::Kind::Inactive: return "Inactive";
        case AgentState::Kind::Error: return "Error";
    }
    return "Unknown";
}

std::string debug_form(const AgentState& state) {
    if (state.is(AgentState::Kind::Error)) {
        return fmt::format("Error({})", util::debug_quoted(state.message()));
    }
    return std::string(state_name(state.kind()));
}

}  // namespace vantrel::agent
