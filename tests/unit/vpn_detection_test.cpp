#include "vpn_detection/vpn_detection.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_machine.hpp"
#include "test_support.hpp"

namespace vantrel::vpn_detection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;

VpnAdapters detector_of(std::vector<platform::NetworkAdapter> adapters) { return VpnAdapters(std::move(adapters)); }

struct DescriptionCase {
    std::string description;
    bool vpn;
};

TEST(VpnDetector, DescriptionPatternsInAnyCase) {
    const DescriptionCase cases[] = {
        {"WireGuard Tunnel", true},
        {"wireguard tunnel", true},
        {"Tap-Windows Adapter V9", true},
        {"TAP-ProtonVPN Windows Adapter V9", true},
        {"Fortinet SSL VPN Virtual Ethernet Adapter", true},
        {"PANGP Virtual Ethernet Adapter Secure", true},
        {"Cisco AnyConnect Secure Mobility Client Virtual Miniport Adapter for Windows x64", true},
        {"Juniper Networks Virtual Adapter", true},
        {"SonicWall NetExtender Adapter", true},
        {"Mullvad Tunnel", true},
        {"wintun userspace tunnel", true},
        {"Intel(R) Ethernet Connection (7) I219-V", false},
        {"Intel(R) Wi-Fi 6 AX201 160MHz", false},
        {"Realtek PCIe GbE Family Controller", false},
        {"Hyper-V Virtual Ethernet Adapter", false},
        {"Bluetooth Device (Personal Area Network)", false},
        {"Microsoft Wi-Fi Direct Virtual Adapter #2", false},
        {"", false},
        {"ſonicwall", true},  // long s upper-cases to S
        {"Fortı Client", true},  // dotless i upper-cases to I
        {"Ｖｐｎ", false},  // full-width letters stay full-width
        {"\xFF"
         "tap",
         true},  // invalid UTF-8 does not hide the rest
    };
    for (const DescriptionCase& c : cases) {
        const VpnAdapters detector = detector_of({{"Ethernet", "Realtek USB GbE"}, {"Test", c.description}});
        EXPECT_EQ(detector.is_vpn_interface("Test"), c.vpn) << c.description;
    }
}

TEST(VpnDetector, LogsTheFirstMatchOnce) {
    const VpnAdapters detector =
        detector_of({{"Ethernet", "Intel(R) Ethernet"}, {"OpenVPN 2", "OpenVPN TAP-Windows6"}});
    LogCapture logs;
    EXPECT_TRUE(detector.is_vpn_interface("OpenVPN 2"));
    EXPECT_FALSE(detector.is_vpn_interface("Ethernet"));
    EXPECT_THAT(
        logs.messages(),
        ElementsAre("DEBUG vantrel_agent::vpn_detection: Checking if OpenVPN 2 is VPN: OpenVPN TAP-Windows6",
                    "INFO vantrel_agent::vpn_detection: VPN interface detected: OpenVPN 2 (OpenVPN TAP-Windows6)",
                    "DEBUG vantrel_agent::vpn_detection: Checking if Ethernet is VPN: Intel(R) Ethernet"));
}

TEST(VpnDetector, TrailingNulsOfTheDescriptionAreDropped) {
    const VpnAdapters detector = detector_of({{"wg0", std::string("WireGuard Tunnel\0\0", 18)}});
    LogCapture logs;
    EXPECT_TRUE(detector.is_vpn_interface("wg0"));
    EXPECT_THAT(logs.messages(),
                ElementsAre("DEBUG vantrel_agent::vpn_detection: Checking if wg0 is VPN: WireGuard Tunnel",
                            "INFO vantrel_agent::vpn_detection: VPN interface detected: wg0 (WireGuard Tunnel)"));
}

TEST(VpnDetector, UnknownNameIsNoVpnAndSilent) {
    const VpnAdapters detector = detector_of({{"WireGuard", "WireGuard Tunnel"}});
    LogCapture logs;
    EXPECT_FALSE(detector.is_vpn_interface("wireguard"));  // names match exactly
    EXPECT_FALSE(detector.is_vpn_interface("WireGuard "));
    EXPECT_FALSE(detector.is_vpn_interface(""));
    EXPECT_THAT(logs.messages(), IsEmpty());
}

TEST(VpnDetector, UnreadableListIsNoVpnWithAWarning) {
    const VpnAdapters unreadable(fail(AgentError::io("no list")));
    LogCapture logs;
    EXPECT_FALSE(unreadable.is_vpn_interface("WireGuard"));
    EXPECT_THAT(
        logs.messages(),
        ElementsAre("WARN vantrel_agent::vpn_detection: Cannot read the network adapter list to check WireGuard "
                    "for a VPN: IO error: no list - treating it as not a VPN"));
}

TEST(VpnDetector, EachReadingSeesTheListAsItIsThen) {
    std::vector<platform::NetworkAdapter> adapters{{"Wi-Fi 2", "Intel Wi-Fi"}};
    const VpnDetector detector([&adapters] { return Result<std::vector<platform::NetworkAdapter>>(adapters); });
    const VpnAdapters before = testing::run_to_end(detector.read_adapters());
    adapters[0].description = "WireGuard Tunnel";
    EXPECT_FALSE(before.is_vpn_interface("Wi-Fi 2"));
    EXPECT_TRUE(testing::run_to_end(detector.is_vpn_interface("Wi-Fi 2")));
}

#ifndef _WIN32
TEST(VpnDetector, SystemAdapterListOfTheSimulatedMachine) {
    testing::SimMachine machine(R"({"adapters": [{"name": "Ethernet", "description": "Intel(R) I219-V"},
                                                 {"name": "Wi-Fi 2", "description": "WireGuard Tunnel"}]})");
    // Read on the blocking pool, as the agent reads it.
    const VpnDetector detector(testing::test_runtime().blocking_pool());
    const VpnAdapters adapters = testing::run_to_end(detector.read_adapters());
    EXPECT_TRUE(adapters.is_vpn_interface("Wi-Fi 2"));
    EXPECT_FALSE(adapters.is_vpn_interface("Ethernet"));
}
#endif

}  // namespace
}  // namespace vantrel::vpn_detection
