#include "network/monitor.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_network_info.hpp"
#include "fake_tool_runner.hpp"
#include "test_support.hpp"

namespace vantrel::network {
namespace {

using ::testing::ElementsAre;
using testing::FakeNetworkInfo;
using testing::FakeToolRunner;
using testing::LogCapture;
using testing::run_to_end;

const FakeToolRunner::CommandLine kListing{
    "powershell", "-Command",
    "Get-NetAdapter | Where-Object {$_.Status -eq 'Up' -and $_.InterfaceDescription -notlike '*Loopback*'} | "
    "Select-Object -ExpandProperty Name"};

const std::string kNoList =
    "DEBUG vantrel_agent::network::monitor: The adapter list cannot be read (IO error: no adapter list here); asking "
    "PowerShell";

platform::InterfaceEntry entry(std::string name, bool up, bool loopback = false) {
    platform::InterfaceEntry adapter;
    adapter.name = std::move(name);
    adapter.up = up;
    adapter.loopback = loopback;
    return adapter;
}

// The system's adapter list answers whatever the console's language and code page:
// names exactly as held, in the system's order, without PowerShell.
TEST(NetworkMonitor, AdapterListGivesExactNamesOfAdaptersThatAreUp) {
    FakeToolRunner tools;
    FakeNetworkInfo network({entry("Беспроводная сеть", true), entry("Loopback Pseudo-Interface 1", true, true),
                             entry("Ethernet 2", false), entry("乙太網路", true), entry("Réseau", true)});
    const NetworkMonitor monitor(tools, network);
    LogCapture logs;
    const NetworkStatus status = run_to_end(monitor.get_network_status());
    EXPECT_THAT(status.active_interfaces, ElementsAre("Беспроводная сеть", "乙太網路", "Réseau"));
    EXPECT_TRUE(tools.command_lines().empty());
    EXPECT_THAT(logs.messages().front(), ::testing::HasSubstr("NetworkMonitor found active interfaces: "
                                                              "[\"Беспроводная сеть\", \"乙太網路\", \"Réseau\"]"));

    FakeNetworkInfo none_up({entry("Ethernet", false)});
    const NetworkMonitor quiet(tools, none_up);
    LogCapture quiet_logs;
    EXPECT_EQ(run_to_end(quiet.get_network_status()), NetworkStatus{});
    EXPECT_EQ(quiet_logs.messages().front(),
              "WARN vantrel_agent::network::monitor: Could not detect active network interfaces");
    EXPECT_TRUE(tools.command_lines().empty());
}

TEST(NetworkMonitor, NamesInListingOrderTrimmed) {
    FakeToolRunner tools;
    FakeNetworkInfo no_list;
    tools.respond(kListing, 0, "Ethernet\r\n\r\n   Wi-Fi 2 \t\r\n  \r\nvEthernet (WSL)");
    const NetworkMonitor monitor(tools, no_list);
    LogCapture logs;
    const NetworkStatus status = run_to_end(monitor.get_network_status());
    EXPECT_EQ(status, (NetworkStatus{std::nullopt, {"Ethernet", "Wi-Fi 2", "vEthernet (WSL)"}}));
    EXPECT_THAT(tools.command_lines(), ElementsAre(kListing));
    EXPECT_THAT(logs.messages(),
                ElementsAre(kNoList,
                            "DEBUG vantrel_agent::network::monitor: NetworkMonitor found active interfaces: "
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
        {"not started",
         FakeToolRunner::not_started(),
         {"WARN vantrel_agent::network::monitor: Failed to execute PowerShell command: IO error: No such file or "
          "directory (os error 2)"}},
        {"invalid UTF-8", FakeToolRunner::exited(0, "Ethernet\r\nWi-Fi \xEF\xBF\xBD\r\n"), {}},
    };
    for (const FailureCase& c : cases) {
        FakeToolRunner tools;
        FakeNetworkInfo no_list;
        tools.answer(kListing[0], {kListing[1], kListing[2]}, c.outcome);
        const NetworkMonitor monitor(tools, no_list);
        LogCapture logs;
        const NetworkStatus status = run_to_end(monitor.get_network_status());
        EXPECT_EQ(status, NetworkStatus{}) << c.what;
        std::vector<std::string> expected{kNoList};
        expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        expected.push_back(
            "DEBUG vantrel_agent::network::monitor: Network status: NetworkStatus { current_ssid: "
            "None, active_interfaces: [] }");
        EXPECT_EQ(logs.messages(), expected) << c.what;
    }
}

TEST(NetworkMonitor, DebugFormQuotesNames) {
    EXPECT_EQ(debug_form(NetworkStatus{std::nullopt, {"Wi-Fi \"home\""}}),
              "NetworkStatus { current_ssid: None, active_interfaces: [\"Wi-Fi \\\"home\\\"\"] }");
    EXPECT_EQ(debug_form(NetworkStatus{"Cafe", {}}),
              "NetworkStatus { current_ssid: Some(\"Cafe\"), active_interfaces: [] }");
}

}  // namespace
}  // namespace vantrel::network
