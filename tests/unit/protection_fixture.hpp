#pragma once

// The scenarios' machine for switching protection and for what runs around it (the
// main loop, the start and the stop): an application enrolled with a DNS-over-HTTPS
// URL, three interfaces of which one is a VPN, and the DNS invariant as a check.

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/protection/disable.hpp"
#include "agent/protection/enable.hpp"
#include "agent/protection/supervision.hpp"
#include "application_fixture.hpp"

namespace vantrel::testing {

using Interface = FakeNetsh::Interface;

// The machine the scenarios start from: a dual-stack Ethernet on DHCP outside the
// organisation, an office adapter with the user's own static server inside it, a VPN.
const Interface kEthernet{{true, {"192.168.1.1"}}, {true, {}}};
const Interface kOffice{{false, {"10.0.0.1"}}, {true, {}}};
const Interface kVpn{{false, {"10.8.0.1"}}, {true, {}}};

struct Protection : AppFixture {
    explicit Protection(agent::LoopTimings loop = short_loop_timings()) : AppFixture(loop) {
        enroll();
        add("Ethernet", kEthernet);
        add("Office", kOffice);
        add("Corp VPN", kVpn);
        vpns.insert("Corp VPN");
        set_listed({"Ethernet", "Office", "Corp VPN"});
        resolvers.answer("192.168.1.1", FakeResolverFactory::txt({{"external"}}));
        resolvers.answer("10.0.0.1", FakeResolverFactory::txt({{"internal"}}));
        resolvers.answer("127.0.0.1", FakeResolverFactory::txt({{"external"}}));
    }

    void add(const std::string& name, Interface interface) {
        netsh.add(name, interface);
        originals[name] = interface;
    }

    VoidResult enable() { return run(agent::protection::enable_protection(app)); }
    VoidResult disable() { return run(agent::protection::disable_protection(app)); }
    void pass() { ASSERT_TRUE(run(agent::protection::handle_active_state(app))); }

    // The interface's DNS as a switch-on leaves it: both families on the proxy.
    void leave_on_proxy(const std::string& name) {
        Interface now = netsh.get(name);
        now.ipv4 = {false, {"127.0.0.1"}};
        now.ipv6 = {false, {"::1"}};
        netsh.add(name, now);
    }

    // The adapter disappears (unplugged, radio off): not listed, and netsh refuses it.
    void unplug(const std::string& name) {
        std::vector<std::string> listed = active;
        std::erase(listed, name);
        set_listed(listed);
        for (const char* family : {"ip", "ipv6"}) netsh.fail({"interface", family, "set", "dns", name});
        for (const char* family : {"ip", "ipv6"}) netsh.fail({"interface", family, "add", "dns", name});
    }
    void plug_back(const std::string& name) {
        netsh.heal();
        std::vector<std::string> listed = active;
        listed.push_back(name);
        set_listed(listed);
    }
    void set_listed(std::vector<std::string> names) {
        active = names;
        netsh.set_active(std::move(names));
    }

    bool at_proxy(const std::string& name) {
        return netsh.get(name).ipv4.servers == std::vector<std::string>{"127.0.0.1"};
    }

    std::optional<registry::OriginalDnsSettings> saved(const std::string& name) {
        return store().get_original_dns_settings(name).value();
    }

    // The DNS invariant: every interface is either as the user had it, or points at the
    // proxy with the user's settings saved; nothing else is possible.
    void expect_dns_invariant() {
        for (const auto& [name, original] : originals) {
            const Interface now = netsh.get(name);
            const registry::OriginalDnsSettings user{original.ipv4.servers, original.ipv6.servers, original.ipv4.dhcp};
            if (at_proxy(name)) {
                EXPECT_EQ(saved(name), user) << name << " is on the proxy without the user's settings saved";
                continue;
            }
            EXPECT_EQ(now.ipv4.dhcp, original.ipv4.dhcp) << name;
            EXPECT_EQ(now.ipv6.dhcp, original.ipv6.dhcp) << name;
            if (!original.ipv4.dhcp) {
                EXPECT_EQ(now.ipv4.servers, original.ipv4.servers) << name;
            }
            if (!original.ipv6.dhcp) {
                EXPECT_EQ(now.ipv6.servers, original.ipv6.servers) << name;
            }
        }
    }

    std::string last_state() {
        std::ifstream file(data_file());
        const nlohmann::json stored = nlohmann::json::parse(file);
        return stored["last_state"].is_null() ? "" : stored["last_state"].get<std::string>();
    }

    std::map<std::string, Interface> originals;
    std::vector<std::string> active;
};

}  // namespace vantrel::testing
