#include "platform/system_info.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_machine.hpp"
#include "windows_detection/identity.hpp"

#ifndef _WIN32
#include "platform/posix/machine_file.hpp"
#endif

namespace vantrel::platform {
namespace {

using ::testing::ElementsAre;

#ifndef _WIN32

TEST(SimulatedSystemInfo, ReadsTheMachineFile) {
    testing::SimMachine machine(R"({
      "computer_name": "DESKTOP-7Q2M4LD",
      "version": { "platform_id": 2, "major": 10, "build": 22631 },
      "registry": { "EditionID": "Professional", "InstallDate": 1700000000 },
      "adapters": [
        { "name": "Ethernet", "description": "Intel(R) Ethernet Connection (7) I219-V" },
        { "name": "Wi-Fi 2", "description": "WireGuard Tunnel" }
      ],
      "winsim_state": { "Ethernet": { "ipv4": ["10.0.0.1"] } }
    })");
    EXPECT_EQ(query_os_version(), (OsVersion{2, 10, 22631}));
    const std::optional<std::u16string> edition = read_edition_id();
    ASSERT_TRUE(edition.has_value());
    EXPECT_EQ(edition->size(), kEditionIdUnits);
    EXPECT_EQ(edition->substr(0, 13), std::u16string(u"Professional\0", 13));
    EXPECT_EQ(read_install_date(), 1700000000u);
    EXPECT_EQ(computer_name(), "DESKTOP-7Q2M4LD");
    EXPECT_EQ(windows_detection::get_computer_name(), "DESKTOP-7Q2M4LD");
    EXPECT_THAT(network_adapters().value(),
                ElementsAre(NetworkAdapter{"Ethernet", "Intel(R) Ethernet Connection (7) I219-V"},
                            NetworkAdapter{"Wi-Fi 2", "WireGuard Tunnel"}));
}

// The registry view of machine.json, as the Windows reader sees the IP helper's list and
// the interface keys: a DHCP IPv6 family shows what DHCP gave, a static one its own.
TEST(SimulatedSystemInfo, InterfaceRegistryView) {
    testing::SimMachine machine(R"({"adapters": [
        { "name": "Réseau", "description": "Intel", "guid": "{6B0F3C1E}", "up": true,
          "tcpip": { "NameServer": "10.0.0.53,10.0.0.54", "DhcpNameServer": "192.168.1.1" },
          "tcpip6": { "NameServer": "" }, "dhcp_ipv6_servers": ["2001:db8::53"] },
        { "name": "Wi-Fi", "description": "Loopback Adapter", "guid": "{00000002}", "up": false,
          "tcpip": { "NameServer": "", "DhcpNameServer": "192.168.5.1 192.168.5.2" } },
        { "name": "Plain", "description": "Realtek", "tcpip": { "NameServer": "10.9.9.9" } }
    ]})");
    NetworkInfo& network = system_network_info();
    const auto adapters = network.interfaces();
    ASSERT_TRUE(adapters.has_value()) << adapters.error().display();
    ASSERT_EQ(adapters->size(), 3u);
    EXPECT_EQ(
        (*adapters)[0],
        (InterfaceEntry{"Réseau", "Intel", "{6B0F3C1E}", true, false, {"10.0.0.53", "10.0.0.54", "2001:db8::53"}}));
    EXPECT_EQ((*adapters)[1],
              (InterfaceEntry{"Wi-Fi", "Loopback Adapter", "{00000002}", false, true, {"192.168.5.1", "192.168.5.2"}}));
    // Without a guid there is no registry view, and the adapter is up by default.
    EXPECT_EQ((*adapters)[2], (InterfaceEntry{"Plain", "Realtek", "", true, false, {}}));

    EXPECT_EQ(network.tcpip_dns_values("{6B0F3C1E}", TcpipKey::Tcpip),
              (TcpipDnsValues{"10.0.0.53,10.0.0.54", "192.168.1.1"}));
    EXPECT_EQ(network.tcpip_dns_values("{6B0F3C1E}", TcpipKey::Tcpip6), (TcpipDnsValues{"", std::nullopt}));
    EXPECT_EQ(network.tcpip_dns_values("{00000002}", TcpipKey::Tcpip6), std::nullopt);
    EXPECT_EQ(network.tcpip_dns_values("{FFFFFFFF}", TcpipKey::Tcpip), std::nullopt);
    EXPECT_EQ(network.tcpip_dns_values("", TcpipKey::Tcpip), std::nullopt);
}

TEST(SimulatedSystemInfo, AbsentMembersFail) {
    testing::SimMachine machine(R"({"registry": {"EditionID": 7}})");
    const auto version = query_os_version();
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().kind(), ErrorKind::Windows);
    EXPECT_EQ(read_edition_id(), std::nullopt);
    EXPECT_EQ(read_install_date(), std::nullopt);
    EXPECT_FALSE(computer_name().has_value());
    EXPECT_FALSE(network_adapters().has_value());
    EXPECT_FALSE(system_network_info().interfaces().has_value());
}

TEST(SimulatedSystemInfo, UnreadableMachineFileFailsEveryQuery) {
    testing::SimMachine machine("{ not json");
    EXPECT_FALSE(query_os_version().has_value());
    EXPECT_EQ(read_install_date(), std::nullopt);
    EXPECT_FALSE(computer_name().has_value());
    EXPECT_FALSE(network_adapters().has_value());
}

TEST(SimulatedSystemInfo, EditionIdLongerThanItsBufferCannotBeRead) {
    testing::SimMachine fits(R"({"registry": {"EditionID": ")" + std::string(256, 'E') + R"("}})");
    EXPECT_TRUE(read_edition_id().has_value());
    testing::SimMachine too_long(R"({"registry": {"EditionID": ")" + std::string(257, 'E') + R"("}})");
    EXPECT_EQ(read_edition_id(), std::nullopt);
}

TEST(HostSystemInfo, LinuxIsNoWindowsNt) {
    testing::HostMachine host;
    const auto version = query_os_version();
    ASSERT_TRUE(version.has_value());
    EXPECT_NE(version->platform_id, kPlatformWin32Nt);
    EXPECT_EQ(read_edition_id(), std::nullopt);
    EXPECT_EQ(read_install_date(), std::nullopt);
    const auto name = computer_name();
    ASSERT_TRUE(name.has_value());
    EXPECT_FALSE(name->empty());
    const auto adapters = network_adapters();
    ASSERT_TRUE(adapters.has_value());
    EXPECT_THAT(*adapters, ::testing::Contains(NetworkAdapter{"lo", ""}));
    // Its interfaces are no Windows adapters: the DNS code falls back to the tools.
    EXPECT_FALSE(system_network_info().interfaces().has_value());
}

TEST(MachineFile, OutOfRangeAndMistypedMembersAreAbsent) {
    const auto machine = parse_machine_file(R"({
      "computer_name": ["x"],
      "version": { "platform_id": 2, "major": -1, "build": 1 },
      "registry": { "InstallDate": 4294967296 },
      "adapters": [ { "name": "Ethernet" }, { "description": "nameless" }, 5 ]
    })");
    ASSERT_TRUE(machine.has_value());
    EXPECT_EQ(machine->computer_name, std::nullopt);
    EXPECT_EQ(machine->version, std::nullopt);
    EXPECT_EQ(machine->install_date, std::nullopt);
    ASSERT_TRUE(machine->adapters.has_value());
    EXPECT_THAT(*machine->adapters, ElementsAre(NetworkAdapter{"Ethernet", ""}));
    EXPECT_FALSE(parse_machine_file("[1, 2]").has_value());
}

#else

// The real system calls; under Wine they meet Wine's own answers.
TEST(Win32SystemInfo, VersionNameAndAdapters) {
    const auto version = query_os_version();
    ASSERT_TRUE(version.has_value()) << version.error().display();
    EXPECT_EQ(version->platform_id, kPlatformWin32Nt);
    // The test binary carries the agent's manifest, which declares Windows 10; without
    // it the query would report at most Windows 8 (6.2).
    EXPECT_GE(version->major, 10u);
    EXPECT_GT(version->build, 0u);

    const auto name = computer_name();
    ASSERT_TRUE(name.has_value()) << name.error().display();
    EXPECT_FALSE(name->empty());

    const auto adapters = network_adapters();
    ASSERT_TRUE(adapters.has_value()) << adapters.error().display();
    ASSERT_FALSE(adapters->empty());
    for (const NetworkAdapter& adapter : *adapters) {
        EXPECT_FALSE(adapter.name.empty());
        EXPECT_FALSE(adapter.description.empty()) << adapter.name;
    }

    // The registry values are optional, but whatever is read has the agreed shape.
    if (const auto edition = read_edition_id()) {
        EXPECT_EQ(edition->size(), kEditionIdUnits);
    }
}

#endif

}  // namespace
}  // namespace vantrel::platform
