#pragma once

// The client's side of one exchange on the agent's pipe: connect, send the request
// frame, read the answer frame.

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ipc_v2/messages.hpp"
#include "platform/pipe.hpp"

namespace vantrel::ctl {

inline constexpr int kExitAnswerRefused = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;

struct ExchangeOptions {
    std::string pipe_name;
    // Longer than the agent's own 30 s limit on a command, so its timeout answer arrives.
    std::chrono::seconds timeout{35};
};

struct ExchangeOutcome {
    enum class Kind {
        Answered,  // `raw` holds the answer, `message` what it says (when it reads)
        Unreachable,  // `connect_error`
        NoAnswer,  // the agent closed the connection without answering
        TimedOut,
        Failed,  // a read or write failed: `detail`
    };
    Kind kind = Kind::Failed;
    std::optional<platform::PipeConnectError> connect_error;
    std::string raw;
    std::optional<ipc_v2::IpcMessage> message;
    std::string detail;
};

// Runs the exchange on the caller's executor (a serial one) and fills `outcome`.
asio::awaitable<void> exchange(ExchangeOptions options, std::string body, ExchangeOutcome& outcome);

}  // namespace vantrel::ctl
