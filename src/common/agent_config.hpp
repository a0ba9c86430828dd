#pragma once

#include <cstdint>
#include <string>

#include "common/build_settings.hpp"

namespace vantrel {

// The agent's built-in settings. There is no settings file; every value is fixed at
// build time and a fresh copy is made wherever one is needed.
struct AgentConfig {
    std::string log_level = "info";
    std::string pipe_name = "vantrel_ipc";
    std::string server_url{build_settings::kDefaultServerUrl};
    std::uint64_t request_timeout_secs = 10;
    std::uint64_t retry_delay_secs = 1;
    std::uint32_t max_attempts = 3;
};

}  // namespace vantrel
