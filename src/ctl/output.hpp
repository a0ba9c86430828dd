#pragma once

// What vantrel-ctl prints for an exchange, and its exit status.

#include <string>

#include "ctl/exchange.hpp"

namespace vantrel::ctl {

struct Printed {
    std::string out;
    std::string err;
    int exit_code = 0;
};

// The answer for people, or with `json` the answer's text as it came. Either way
// the exit status says whether the agent did what was asked.
[[nodiscard]] Printed print_outcome(const ExchangeOutcome& outcome, const ExchangeOptions& options, bool json);

}  // namespace vantrel::ctl
