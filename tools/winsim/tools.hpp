#pragma once

// The four simulated Windows tools. Each works on the machine state (loaded and locked by
// the caller) and returns what it prints and its exit status.

#include <filesystem>
#include <string>
#include <vector>

#include "machine.hpp"

namespace winsim {

Outcome netsh(Machine& machine, const std::vector<std::string>& args);
Outcome powershell(Machine& machine, const std::vector<std::string>& args);
Outcome getmac(Machine& machine, const std::vector<std::string>& args);
Outcome taskkill(Machine& machine, const std::vector<std::string>& args, const std::filesystem::path& root);

}  // namespace winsim
