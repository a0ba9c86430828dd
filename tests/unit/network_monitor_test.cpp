#include "network/monitor.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_tool_runner.hpp"
#include "test_support.hpp"

namespace vantrel::network {
namespace {

using ::testing::ElementsAre;
using testing::FakeToolRunner;
using testing::LogCapture;
using testing::run_to_end;

const FakeToolRunner::CommandLine kListing{
    "powershell", "-Command",
    "Get-NetAdapter | Where-Object {$_.Status -eq 'Up' -and $_.InterfaceDescription -notlike '*Loopback*'} | "
    "Select-Object -ExpandProperty Name"};

TEST(NetworkMonitor, NamesInListingOrderTrimmed) {
    FakeToolRunner tools;
    tools.respond(kListing, 0, "Ethernet\r\n\r\n   Wi-Fi 2 \t\r\n  \r\nvEthernet (WSL)");
    const NetworkMonitor monitor(tools);
    LogCapture logs;
    const NetworkStatus status = run_to_end(monitor.get_network_status());
    EXPECT_EQ(status, (NetworkStatus{std::nullopt, {"Ethernet", "Wi-Fi 2", "vEthernet (WSL)"}}));
    EXPECT_THAT(tools.command_lines(), ElementsAre(kListing));
    EXPECT_THAT(logs.messages(),
                ElementsAre("DEBUG vantrel_agent::network::monitor: NetworkMonitor found active interfaces: "
                            "[\"Ethernet\", \"Wi-Fi 2\", \"vEthernet (WSL)\"]",
                            "DEBUG vantrel_agent::network::monitor: Network status: NetworkStatus { current_ssid: "
                            "None, active_interfaces: [\"Ethernet\", \"Wi-Fi 2\", \"vEthernet (WSL)\"] }"));
}

struct FailureCase {
    const char* what;
    Result<platform::ToolOutput> outcome;
    std::vector<std::string> warnings;
};

TEST(NetworkMonitor, EveryFailureIsAnEmptyList) {
    const std::string not_found = "WARN vantrel_agent::network::monitor: Could not detect active network interfaces";
    const FailureCase cases[] = {
        {"no output", FakeToolRunner::exited(0, ""), {not_found}},
        {"blank lines", FakeToolRunner::exited(0, "\r\n  \r\n\t\r\n"), {not_found}},
        {"non-zero exit", FakeToolRunner::exited(1, "Ethernet\r\n", "Get-NetAdapter : not recognized"), {not_found}},
        {"not started", FakeToolRunner::not_started(),
         {"WARN vantrel_agent::network::monitor: Failed to execute PowerShell command: IO error: No such file or "
          "directory (os error 2)"}},
        {"invalid UTF-8", FakeToolRunner::exited(0, "Ethernet\r\nWi-Fi \xEF\xBF\xBD\r\n"), {}},
    };
    for (const FailureCase& c : cases) {
        FakeToolRunner tools;
        tools.answer(kListing[0], {kListing[1], kListing[2]}, c.outcome);
        const NetworkMonitor monitor(tools);
        LogCapture logs;
        const NetworkStatus status = run_to_end(monitor.get_network_status());
        EXPECT_EQ(status, NetworkStatus{}) << c.what;
        std::vector<std::string> expected = c.warnings;
        expected.push_back("DEBUG vantrel_agent::network::monitor: Network status: NetworkStatus { current_ssid: "
                           "None, active_interfaces: [] }");
        EXPECT_EQ(logs.messages(), expected) << c.what;
    }
}

TEST(NetworkMonitor, DebugFormQuotesNames) {
    EXPECT_EQ(debug_form(NetworkStatus{std::nullopt, {"Wi-Fi \"home\""}}),
              "NetworkStatus { current_ssid: None, active_interfaces: [\"Wi-Fi \\\"home\\\"\"] }");
    EXPECT_EQ(debug_form(NetworkStatus{"Cafe", {}}), "NetworkStatus { current_ssid: Some(\"Cafe\"), active_interfaces: [] }");
}

}  // namespace
}  // namespace vantrel::network
