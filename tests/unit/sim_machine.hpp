#pragma once

// A simulated Windows machine for the Linux build: a temporary VANTREL_SIM_ROOT with
// the given machine.json, restored to what it was when the test ends.

#ifndef _WIN32

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace vantrel::testing {

class SimMachine {
public:
    explicit SimMachine(const std::string& machine_json) {
        if (const char* previous = std::getenv("VANTREL_SIM_ROOT")) {
            previous_ = previous;
        }
        std::ofstream(root_.path() / "machine.json") << machine_json;
        ::setenv("VANTREL_SIM_ROOT", root_.path().c_str(), 1);
    }
    ~SimMachine() {
        if (previous_) {
            ::setenv("VANTREL_SIM_ROOT", previous_->c_str(), 1);
        } else {
            ::unsetenv("VANTREL_SIM_ROOT");
        }
    }
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

private:
    TempDir root_;
    std::optional<std::string> previous_;
};

// No simulated machine: the Linux host answers, until the test ends.
class HostMachine {
public:
    HostMachine() {
        if (const char* previous = std::getenv("VANTREL_SIM_ROOT")) {
            previous_ = previous;
        }
        ::unsetenv("VANTREL_SIM_ROOT");
    }
    ~HostMachine() {
        if (previous_) {
            ::setenv("VANTREL_SIM_ROOT", previous_->c_str(), 1);
        }
    }
    HostMachine(const HostMachine&) = delete;
    HostMachine& operator=(const HostMachine&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace vantrel::testing

#endif
