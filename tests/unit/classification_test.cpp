#include "vpn_detection/classification.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::vpn_detection {
namespace {

using ::testing::ElementsAre;

TEST(NetworkLocation, TextForm) {
    EXPECT_EQ(to_string(NetworkLocation::Internal), "Internal");
    EXPECT_EQ(to_string(NetworkLocation::External), "External");
    EXPECT_EQ(to_string(NetworkLocation::Unknown), "Unknown");
}

struct ProbeCase {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    std::vector<std::string> servers;
    bool proxy_only;
    bool internal;
};

TEST(CollectProbeServers, ProxyAddressesEmptyTextsAndPlaceholders) {
    const ProbeCase cases[] = {
        {{"127.0.0.1"}, {}, {"127.0.0.1"}, true, false},
        {{"127.0.0.1"}, {"::1"}, {"127.0.0.1"}, true, false},
        {{}, {"::1"}, {"127.0.0.1"}, true, false},
        {{"127.0.0.1", "8.8.8.8"}, {}, {"8.8.8.8"}, false, false},
        {{"", "10.1.2.3"}, {}, {"10.1.2.3"}, false, true},
        {{"127.0.0.53"}, {}, {"127.0.0.53"}, false, false},
        {{"8.8.8.8", "192.168.1.1"},
         {"::1", "2001:db8::1", ""},
         {"8.8.8.8", "192.168.1.1", "2001:db8::1"},
         false,
         true},
        // Windows' placeholders for "no IPv6 DNS" are nothing to probe through.
        {{}, {"fec0:0:0:ffff::1%1"}, {}, false, false},
        {{"127.0.0.1"}, {"fec0:0:0:ffff::1%1", "fec0:0:0:ffff::2%1", "fec0:0:0:ffff::3%1"}, {"127.0.0.1"}, true, false},
        {{"10.0.0.53"}, {"FEC0:0:0:FFFF::1%1", "fe80::1%12"}, {"10.0.0.53", "fe80::1%12"}, false, true},
        {{}, {}, {}, false, false},
        {{""}, {""}, {}, false, false},
    };
    for (const ProbeCase& c : cases) {
        const registry::OriginalDnsSettings settings{.ipv4_dns = c.ipv4, .ipv6_dns = c.ipv6, .is_dhcp = true};
        const ProbeServers probe = collect_probe_servers(settings);
        EXPECT_EQ(probe.dns_servers, c.servers) << ::testing::PrintToString(c.ipv4) << ::testing::PrintToString(c.ipv6);
        EXPECT_EQ(probe.is_proxy_only, c.proxy_only) << ::testing::PrintToString(c.ipv4);
        if (!c.proxy_only) {
            EXPECT_EQ(has_internal_dns(probe.dns_servers), c.internal) << ::testing::PrintToString(c.ipv4);
        }
    }
}

TEST(InternalDnsServer, PrefixesOnTheText) {
    const std::vector<std::string> internal = {
        "10.0.0.1", "10.",   "192.168.1.1", "172.16.0.1", "172.20.0.53", "172.31.255.255", "169.254.1.1",    "fe80::1",
        "FE80::1",  "fE80:", "fd00::1",     "FD00::1",    "fc00::1",     "Fc12:",          "fcnotanaddress", "fdx",
    };
    const std::vector<std::string> not_internal = {
        "",
        "8.8.8.8",
        "100.64.0.1",
        "110.0.0.1",
        "10",
        "172.15.0.1",
        "172.32.0.1",
        "172.3.0.1",
        "172.160.0.1",
        "192.169.0.1",
        "169.254",
        "127.0.0.1",
        "127.0.0.53",
        "fe8::1",
        "fe80",
        "fec0:0:0:ffff::1%1",
        "2001:db8::1",
        "::1",
        " 10.0.0.1",
        "f",
        "::ffff:10.0.0.1",
    };
    for (const std::string& address : internal) {
        EXPECT_TRUE(is_internal_dns_server(address)) << address;
    }
    for (const std::string& address : not_internal) {
        EXPECT_FALSE(is_internal_dns_server(address)) << address;
    }
}

TEST(InternalDnsServer, AnyServerOfTheList) {
    EXPECT_FALSE(has_internal_dns({}));
    EXPECT_FALSE(has_internal_dns({"8.8.8.8", "1.1.1.1"}));
    EXPECT_TRUE(has_internal_dns({"8.8.8.8", "fd00::53"}));
}

}  // namespace
}  // namespace vantrel::vpn_detection
