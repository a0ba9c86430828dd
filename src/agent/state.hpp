#pragma once

#include <string>
#include <string_view>

namespace vantrel::agent {

// Where the agent stands: not enrolled, enrolled with protection off (the state of
// every start), protection switched on or off by the user, or a failure that needs
// attention. Nothing moves into Error by itself; the main loop only reports it.
class AgentState {
public:
    enum class Kind { Unregistered, Registered, Active, Inactive, Error };

    static AgentState unregistered() { return AgentState(Kind::Unregistered); }
    static AgentState registered() { return AgentState(Kind::Registered); }
    static AgentState active() { return AgentState(Kind::Active); }
    static AgentState inactive() { return AgentState(Kind::Inactive); }
    static AgentState error(std::string message) { return AgentState(Kind::Error, std::move(message)); }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is(Kind kind) const { return kind_ == kind; }
    // The message of an Error state; empty for the others.
    [[nodiscard]] const std::string& message() const { return message_; }

    bool operator==(const AgentState&) const = default;

private:
    explicit AgentState(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// "Unregistered", "Registered", "Active", "Inactive", "Error".
[[nodiscard]] std::string_view state_name(AgentState::Kind kind);

// The debugging form: the name, and for Error the message in parentheses and quotes:
// Error("proxy missing").
[[nodiscard]] std::string debug_form(const AgentState& state);

}  // namespace vantrel::agent
