#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protection_fixture.hpp"

namespace vantrel::agent::protection {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::AppFixture;
using testing::FakeNetsh;
using testing::FakeResolverFactory;
using testing::kDohUrl;
using testing::LogCapture;
using testing::Protection;
using Interface = FakeNetsh::Interface;

// ---------------------------------------------------------------------------
// Switching on and off

TEST(ProtectionSwitch, OnlyTheExternalInterfaceIsProtectedAndSwitchingOffPutsItBack) {
    Protection f;
    const LogCapture logs;
    ASSERT_TRUE(f.enable());

    EXPECT_TRUE(f.at_proxy("Ethernet"));
    EXPECT_EQ(f.netsh.get("Ethernet").ipv6.servers, std::vector<std::string>{"::1"});
    EXPECT_FALSE(f.at_proxy("Office"));
    EXPECT_FALSE(f.at_proxy("Corp VPN"));
    EXPECT_EQ(f.app->cells.state, AgentState::active());
    EXPECT_EQ(f.app->cells.protected_interfaces, (std::set<std::string>{"Ethernet", "Office"}));
    EXPECT_EQ(f.proxy->starts, std::vector<std::string>{kDohUrl});
    EXPECT_EQ(f.last_state(), "Active");
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("║  ✅ DNS Protection ENABLED on 1 interface(s)              ║")));
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("  PROTECT 'Ethernet': External")));
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("  SKIP 'Office': Internal")));
    f.expect_dns_invariant();

    ASSERT_TRUE(f.disable());
    EXPECT_FALSE(f.at_proxy("Ethernet"));
    EXPECT_EQ(f.app->cells.state, AgentState::inactive());
    EXPECT_TRUE(f.app->cells.protected_interfaces.empty());
    EXPECT_TRUE(f.app->cells.inactive_cleanup_done);
    EXPECT_GE(f.proxy->stops, 1);
    EXPECT_EQ(f.last_state(), "Inactive");
    EXPECT_THAT(logs.messages(),
                Contains(HasSubstr("║  ✅ DNS Protection DISABLED Successfully                      ║")));
    f.expect_dns_invariant();
}

TEST(ProtectionSwitch, OnTheInternalNetworkNothingChangesAndNoProxyRuns) {
    Protection f;
    f.resolvers.answer("192.168.1.1", FakeResolverFactory::txt({{"internal"}}));
    const LogCapture logs;
    ASSERT_TRUE(f.enable());
    EXPECT_TRUE(f.proxy->starts.empty());
    EXPECT_EQ(f.app->cells.state, AgentState::active());
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("║  ✅ DNS Protection ENABLED (Internal Network - Standby)   ║")));
    f.expect_dns_invariant();
}

// A switch-on that fails changed no interface, so it must not leave saved entries that
// a later switch-off would write back over settings the user changed meanwhile.
TEST(ProtectionSwitch, AFailedSwitchOnChangesNothingAndLeavesNoSavedSettings) {
    struct Case {
        const char* name;
        std::function<void(Protection&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"no URL assigned", [](Protection& f) { f.app->cells.registration->dns_server_url.reset(); },
         "Configuration error: No DoH URL available. Device may not be assigned yet."},
        {"location undeterminable (captive portal)",
         // Both location checks run out of time (reading the interfaces alone takes longer).
         [](Protection& f) { f.netsh.set_delay(std::chrono::milliseconds(600)); },
         "DNS error: Cannot activate DNS protection: No internet access detected (captive portal). Please connect to "
         "internet first."},
        {"proxy does not answer", [](Protection& f) { f.proxy->healthy = false; },
         "DNS error: DNS proxy started but does not answer; DNS settings were not changed"},
    };
    for (const Case& c : cases) {
        Protection f;
        c.arrange(f);
        const VoidResult enabled = f.enable();
        ASSERT_FALSE(enabled) << c.name;
        EXPECT_EQ(enabled.error().display(), c.error) << c.name;
        EXPECT_EQ(f.app->cells.state, AgentState::registered()) << c.name;
        EXPECT_FALSE(f.saved("Ethernet")) << c.name;
        EXPECT_FALSE(f.saved("Office")) << c.name;
        EXPECT_FALSE(f.at_proxy("Ethernet")) << c.name;
        f.expect_dns_invariant();
    }
}

TEST(ProtectionSwitch, EnablingWhileActiveChangesNothing) {
    Protection f;
    ASSERT_TRUE(f.enable());
    f.app->cells.switched_off = true;
    const LogCapture logs;
    ASSERT_TRUE(f.enable());
    EXPECT_TRUE(f.app->cells.switched_off);
    EXPECT_EQ(f.proxy->starts.size(), 1u);
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("DNS protection is already active")));
}

// Switching off from Registered has nothing of ours to undo except DNS left on the
// proxy; the user's static settings stay as they are.
TEST(ProtectionSwitch, SwitchingOffWithNothingSavedTouchesOnlyInterfacesOnTheProxy) {
    Protection f;
    f.add("Wi-Fi", {{false, {"127.0.0.1"}}, {false, {"::1"}}});
    f.originals["Wi-Fi"] = {{true, {}}, {true, {}}};  // a crash left it on the proxy; DHCP is all we can give back
    f.netsh.set_active({"Ethernet", "Office", "Wi-Fi"});
    const std::size_t writes_before = f.tools.command_lines().size();

    ASSERT_TRUE(f.disable());

    EXPECT_TRUE(f.netsh.get("Wi-Fi").ipv4.dhcp);
    EXPECT_EQ(f.netsh.get("Office").ipv4.servers, std::vector<std::string>{"10.0.0.1"});
    EXPECT_FALSE(f.netsh.get("Office").ipv4.dhcp);
    const auto lines = f.tools.command_lines();
    for (std::size_t i = writes_before; i < lines.size(); ++i) {
        const auto& line = lines[i];
        EXPECT_FALSE(line.size() > 5 && line[3] == "set" && line[5] == "Office") << "Office was written";
    }
    EXPECT_EQ(f.app->cells.state, AgentState::inactive());
    f.expect_dns_invariant();
}

TEST(ProtectionSwitch, ADisconnectedInterfaceKeepsItsSavedSettings) {
    Protection f;
    ASSERT_TRUE(f.enable());
    f.netsh.set_active({"Office", "Corp VPN"});  // the Ethernet cable is out
    const LogCapture logs;
    ASSERT_TRUE(f.disable());
    EXPECT_TRUE(f.saved("Ethernet"));
    EXPECT_THAT(logs.messages(),
                Contains(HasSubstr("⚠ 1 interface(s) are currently disconnected, will restore when reconnected: "
                                   "[\"Ethernet\"]")));
    EXPECT_EQ(f.app->cells.state, AgentState::inactive());
}

// ---------------------------------------------------------------------------
// Supervision of active protection

TEST(ActiveSupervision, ANewAdapterIsSavedBeforeItIsProtected) {
    Protection f;
    ASSERT_TRUE(f.enable());
    f.pass();  // the first pass takes the VPN into the set
    f.add("USB LAN", {{true, {"192.168.8.1"}}, {true, {}}});
    f.resolvers.answer("192.168.8.1", FakeResolverFactory::txt({{"external"}}));
    f.netsh.set_active({"Ethernet", "Office", "Corp VPN", "USB LAN"});
    const LogCapture logs;

    f.pass();

    EXPECT_THAT(logs.messages(), Contains(HasSubstr("Found 1 new interface(s): [\"USB LAN\"]")));
    EXPECT_TRUE(f.at_proxy("USB LAN"));
    EXPECT_EQ(f.saved("USB LAN"), (registry::OriginalDnsSettings{{"192.168.8.1"}, {}, true}));
    EXPECT_TRUE(f.app->cells.protected_interfaces.contains("USB LAN"));
    f.expect_dns_invariant();
}

// Behind a portal the protected interface can only be probed through the proxy, whose
// upstream is unreachable: that must lead to the portal path. Once the portal disabling
// has given the interface back, switching off must not reset the user's static server.
TEST(ActiveSupervision, ACaptivePortalSuspendsProtectionAndAnExternalResultRestoresIt) {
    Protection f;
    f.add("Hotel", {{false, {"9.9.9.9"}}, {true, {}}});
    f.resolvers.answer("9.9.9.9", FakeResolverFactory::txt({{"external"}}));
    f.netsh.set_active({"Hotel", "Corp VPN"});
    ASSERT_TRUE(f.enable());
    ASSERT_TRUE(f.at_proxy("Hotel"));
    const auto portal = [&f] {
        f.resolvers.answer("127.0.0.1", FakeResolverFactory::failure("no route"));
        f.resolvers.answer("9.9.9.9", FakeResolverFactory::failure("no route"));
    };
    const auto logged_in = [&f] {
        f.resolvers.answer("127.0.0.1", FakeResolverFactory::txt({{"external"}}));
        f.resolvers.answer("9.9.9.9", FakeResolverFactory::txt({{"external"}}));
    };

    portal();
    const LogCapture logs;
    f.pass();
    f.pass();
    EXPECT_TRUE(f.at_proxy("Hotel"));
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("Captive portal suspected (2 consecutive failures)")));
    f.pass();
    EXPECT_FALSE(f.at_proxy("Hotel"));
    EXPECT_EQ(f.netsh.get("Hotel").ipv4.servers, std::vector<std::string>{"9.9.9.9"});
    EXPECT_EQ(f.app->cells.state, AgentState::active());
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("Captive portal detected - Temporarily disabling DNS protection")));
    f.expect_dns_invariant();

    logged_in();
    f.pass();
    EXPECT_TRUE(f.at_proxy("Hotel"));
    EXPECT_EQ(f.app->cells.active.captive_portal_failures, 0u);
    f.expect_dns_invariant();

    portal();
    f.pass();
    f.pass();
    f.pass();
    ASSERT_FALSE(f.at_proxy("Hotel"));
    ASSERT_TRUE(f.disable());
    EXPECT_EQ(f.netsh.get("Hotel").ipv4.servers, std::vector<std::string>{"9.9.9.9"});
    EXPECT_FALSE(f.netsh.get("Hotel").ipv4.dhcp);
    f.expect_dns_invariant();
}

TEST(ActiveSupervision, TheProxyRunsExactlyWhenSomethingReliesOnIt) {
    {
        Protection f;
        ASSERT_TRUE(f.enable());
        f.app->cells.active.location_check_interval = std::chrono::hours(1);
        f.proxy->healthy = false;  // killed
        f.pass();
        EXPECT_EQ(f.proxy->starts.size(), 2u) << "a killed proxy is restarted";
    }
    {
        Protection f;
        f.resolvers.answer("192.168.1.1", FakeResolverFactory::txt({{"internal"}}));
        ASSERT_TRUE(f.enable());
        f.app->cells.active.location_check_interval = std::chrono::hours(1);
        const int stops = f.proxy->stops;
        f.pass();  // a proxy answering on the internal network, relied on by nobody
        EXPECT_EQ(f.proxy->stops, stops + 1);
    }
}

// A switch in progress holds the protection lock: the pass changes nothing meanwhile and
// must not undo the switch afterwards.
TEST(ActiveSupervision, APassChangesNothingWhileProtectionIsBeingSwitched) {
    Protection f;
    ASSERT_TRUE(f.enable());
    f.app->cells.active.location_check_interval = std::chrono::hours(1);
    f.proxy->healthy = false;
    {
        std::optional<util::AsyncMutex::Guard> switching = f.app->protection_lock.try_lock();
        ASSERT_TRUE(switching);
        f.pass();
        EXPECT_EQ(f.proxy->starts.size(), 1u);
    }
    // Switched off meanwhile: the pass sees Inactive and leaves everything alone.
    ASSERT_TRUE(f.disable());
    const std::size_t starts = f.proxy->starts.size();
    f.app->cells.protected_interfaces = {"Ethernet", "Office"};
    f.app->cells.state = AgentState::inactive();
    f.pass();
    EXPECT_EQ(f.proxy->starts.size(), starts);
    EXPECT_FALSE(f.at_proxy("Ethernet"));
}

}  // namespace
}  // namespace vantrel::agent::protection
