"""Network awareness against real DNS: the location probe through each simulated
adapter's own DNS servers (dnsmasq instances and silent servers inside a private network
namespace), the legacy check with the system resolver, the VPN test and the network
monitor, all through vantrel-location-tool and the simulated Windows tools."""

import pytest
from agent import LINUX_BUILD
from netns import Dnsmasq, NetNs, SilentServer
from tool_run import probe_name, run_tool
from winsim import SimMachine, adapter

TOOL = LINUX_BUILD / "vantrel-location-tool"
TARGET = "vantrel_agent::location_resolver"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="vantrel-location-tool is not built")


def static(name, *servers, description=None, **members):
    """An adapter whose IPv4 DNS servers are typed in; it has no IPv6 DNS."""
    return adapter(name, description, ipv6=False, dns={"ipv4": {"source": "static", "servers": list(servers)}},
                   **members)


PROBE = probe_name(TOOL)


def tool(ns, machine, *args):
    return run_tool([TOOL, *args], runner=ns.run, env=machine.env())


def by_name(run):
    return {record["name"]: record for record in run.result["results"]}


@pytest.fixture
def ns():
    with NetNs() as namespace:
        yield namespace


def test_each_interface_through_its_own_servers(tmp_path, ns):
    machine = SimMachine(tmp_path / "machine", [
        static("Office", "127.0.0.2"),
        static("Cafe", "127.0.0.3"),
        static("Home", "127.0.0.4"),
        static("Hotel", "127.0.0.5"),
        static("Corp VPN", "10.8.0.1", description="WireGuard Tunnel"),
        adapter("Unplugged", "Realtek USB GbE", ipv6=False, dns={"ipv4": {"source": "dhcp", "dhcp_servers": []}}),
    ])
    servers = [Dnsmasq(ns, "127.0.0.2", txt={PROBE: [b"  INTERNAL  "]}),
               Dnsmasq(ns, "127.0.0.3", txt={PROBE: [b"External"]}),
               Dnsmasq(ns, "127.0.0.4", txt={PROBE: []}),
               Dnsmasq(ns, "127.0.0.5", txt={PROBE: [b"\xff\xfeinternal"]})]
    try:
        run = tool(ns, machine, "per-interface", "Office", "Cafe", "Home", "Hotel", "Corp VPN", "Unplugged")
    finally:
        for server in servers:
            server.stop()

    records = by_name(run)
    assert {name: r["location"] for name, r in records.items()} == {
        "Office": "Internal", "Cafe": "External", "Home": "Unknown", "Hotel": "Unknown",
        "Corp VPN": "Internal", "Unplugged": "Unknown"}
    assert [r["name"] for r in run.result["results"]] == ["Office", "Cafe", "Home", "Hotel", "Corp VPN", "Unplugged"]
    assert records["Corp VPN"] == {"name": "Corp VPN", "dns_servers": [], "has_internal_dns": True, "is_vpn": True,
                                   "location": "Internal"}
    assert records["Office"]["dns_servers"] == ["127.0.0.2"]
    assert records["Office"]["has_internal_dns"] is False
    # Each probe went to its own interface's server only.
    assert servers[0].queries() == [PROBE]
    assert servers[1].queries() == [PROBE]
    assert run.result["strategy"] == {"should_protect": True, "interfaces_to_protect": ["Cafe", "Home", "Hotel"]}
    info = run.lines(TARGET, "INFO")
    assert "  Interface 'Corp VPN': VPN detected - treating as internal (no protection needed)" in info
    assert "    → No DNS servers found, marking as Unknown" in info
    assert "  Corp VPN [VPN] → Internal (internal_dns: true)" in info
    assert "Protection strategy: has_external=true, has_internal=true, has_vpn=true, protect_count=3" in info
    assert ("VPN interface detected: Corp VPN (WireGuard Tunnel)"
            in run.lines("vantrel_agent::vpn_detection"))


def test_an_unanswered_probe_is_cut_off_at_three_seconds(tmp_path, ns):
    # 10.0.0.53 is a private address, so the interface counts as internal when its
    # server stays silent; 127.0.0.6 is not.
    ns.run(["ip", "addr", "add", "10.0.0.53/32", "dev", "lo"], check=True)
    machine = SimMachine(tmp_path / "machine", [static("Lab", "10.0.0.53"), static("Airport", "127.0.0.6")])
    with SilentServer(ns, "10.0.0.53"), SilentServer(ns, "127.0.0.6"):
        lab = tool(ns, machine, "per-interface", "Lab")
        airport = tool(ns, machine, "per-interface", "Airport")

    assert by_name(lab)["Lab"]["location"] == "Internal"
    assert by_name(lab)["Lab"]["has_internal_dns"] is True
    assert "    → Query timed out but has internal DNS, treating as Internal" in lab.lines(TARGET, "INFO")
    assert by_name(airport)["Airport"]["location"] == "Unknown"
    assert "    DNS TXT query timed out for Airport" in airport.lines(TARGET, "DEBUG")
    # The resolver alone would try for 3 s and then 6 s more; the "timed out" lines show
    # the 3 s cut-off ended it. The bound stays under those 9 s and leaves a busy machine
    # over 5 s of room; the cut-off's own length is a unit test's matter.
    for run in (lab, airport):
        assert run.result["seconds"] < 8.5
    assert airport.result["strategy"]["interfaces_to_protect"] == ["Airport"]


def test_an_interface_on_the_proxy_is_probed_through_it(tmp_path, ns):
    machine = SimMachine(tmp_path / "machine", [
        adapter("Ethernet", "Intel(R) Ethernet", dns={"ipv4": {"source": "static", "servers": ["127.0.0.1"]},
                                                      "ipv6": {"source": "static", "servers": ["::1"]}}),
    ])
    with Dnsmasq(ns, "127.0.0.1", txt={PROBE: [b"external"]}):
        answered = tool(ns, machine, "per-interface", "Ethernet")
    silent = tool(ns, machine, "per-interface", "Ethernet")

    assert by_name(answered)["Ethernet"] == {"name": "Ethernet", "dns_servers": ["127.0.0.1"],
                                             "has_internal_dns": False, "is_vpn": False, "location": "External"}
    assert "    → Proxy returned 'external' - protection is active and working correctly" in answered.lines(TARGET, "INFO")
    # Nothing listens on 127.0.0.1 any more: no internal DNS is assumed for the proxy.
    assert by_name(silent)["Ethernet"]["location"] == "Unknown"


def test_an_ipv6_server_is_probed_too(tmp_path, ns):
    ns.run(["ip", "addr", "add", "fd00::53/128", "dev", "lo"], check=True)
    machine = SimMachine(tmp_path / "machine", [
        adapter("Ethernet", "Intel(R) Ethernet", dns={"ipv4": {"source": "dhcp", "dhcp_servers": []},
                                                      "ipv6": {"source": "static", "servers": ["fd00::53"]}}),
    ])
    with Dnsmasq(ns, "fd00::53", txt={PROBE: [b"internal"]}):
        run = tool(ns, machine, "per-interface", "Ethernet")
    assert by_name(run)["Ethernet"] == {"name": "Ethernet", "dns_servers": ["fd00::53"], "has_internal_dns": True,
                                        "is_vpn": False, "location": "Internal"}


def test_legacy_check_through_the_servers_of_all_named_interfaces(tmp_path, ns):
    machine = SimMachine(tmp_path / "machine", [static("Office", "127.0.0.2"), static("Hotel", "127.0.0.5"),
                                                static("Cafe", "127.0.0.3")])
    with Dnsmasq(ns, "127.0.0.2", txt={PROBE: [b"internal"]}), \
            Dnsmasq(ns, "127.0.0.5", txt={PROBE: [b"\xff\xfe"]}), \
            Dnsmasq(ns, "127.0.0.3", txt={PROBE: [b"welcome", b"EXTERNAL"]}):
        office = tool(ns, machine, "legacy", "Office", "Cafe")
        hotel = tool(ns, machine, "legacy", "Hotel")
        cafe = tool(ns, machine, "legacy", "Cafe")

    assert office.result == {"location": "Internal"}
    assert "Collected DNS servers from interfaces: [\"127.0.0.2\", \"127.0.0.3\"]" in office.lines(TARGET, "INFO")
    assert "Location detected: INTERNAL (via local DHCP DNS)" in office.lines(TARGET, "INFO")
    assert hotel.result == {"location": "Unknown"}
    assert "DNS TXT lookup succeeded but no text data found" in hotel.lines(TARGET, "WARN")
    assert cafe.result == {"location": "External"}
    assert [m for m in cafe.lines(TARGET, "INFO") if m.startswith("DNS TXT response")] == [
        "DNS TXT response from local DNS: welcome", "DNS TXT response from local DNS: EXTERNAL"]


def test_legacy_check_falls_back_to_the_system_resolver(tmp_path):
    machine = SimMachine(tmp_path / "machine", [static("Ethernet", "127.0.0.1"), static("Refusing", "127.0.0.7")])
    with NetNs(resolv_conf="nameserver 127.0.0.9\n") as ns, \
            Dnsmasq(ns, "127.0.0.9", txt={PROBE: [b"external"]}) as system_dns:
        without_list = tool(ns, machine, "legacy")
        proxy_only = tool(ns, machine, "legacy", "Ethernet")
        with Dnsmasq(ns, "127.0.0.7", txt={"other.example": [b"internal"]}):
            refused = tool(ns, machine, "legacy", "Refusing")
        assert system_dns.queries() == [PROBE, PROBE]

    assert without_list.result == {"location": "External"}
    assert "Checking location via DNS query (interfaces: None): " + PROBE in without_list.lines(TARGET, "DEBUG")
    assert without_list.lines(TARGET, "WARN") == []
    assert proxy_only.result == {"location": "External"}
    assert proxy_only.lines(TARGET, "WARN") == ["No DNS servers found from interfaces: []"]
    # A failed query through the interfaces' servers is not retried through the system's.
    assert refused.result == {"location": "Unknown"}
    assert "Location detected: UNKNOWN (query failed - treating as internal/trusted)" in refused.lines(TARGET, "INFO")


def test_vpn_by_description_and_the_monitor(tmp_path, ns):
    machine = SimMachine(tmp_path / "machine", [
        adapter("Ethernet", "Intel(R) Ethernet Connection (7) I219-V"),
        adapter("Wi-Fi 2", "TAP-Windows Adapter V9"),
        adapter("Loopback", "Software Loopback Interface 1"),
        adapter("Wi-Fi", "Intel(R) Wi-Fi 6 AX201", status="Disconnected"),
        adapter("  Spaced  ", "Realtek USB GbE"),
    ])
    assert tool(ns, machine, "vpn", "Wi-Fi 2").result == {"vpn": True}
    assert tool(ns, machine, "vpn", "wi-fi 2").result == {"vpn": False}
    assert tool(ns, machine, "vpn", "Ethernet").result == {"vpn": False}

    # From the adapter list: connection names exactly as the system holds them, blanks
    # and all (PowerShell's listing, which needs trimming, is only the fallback).
    run = tool(ns, machine, "monitor")
    assert run.result == {"current_ssid": None, "active_interfaces": ["Ethernet", "Wi-Fi 2", "  Spaced  "]}
    monitor = "vantrel_agent::network::monitor"
    names = '["Ethernet", "Wi-Fi 2", "  Spaced  "]'
    assert run.lines(monitor, "DEBUG") == [
        f"NetworkMonitor found active interfaces: {names}",
        f"Network status: NetworkStatus {{ current_ssid: None, active_interfaces: {names} }}"]

    machine.update(lambda doc: [a.update(status="Disabled") for a in doc["adapters"]])
    run = tool(ns, machine, "monitor")
    assert run.result == {"current_ssid": None, "active_interfaces": []}
    assert run.lines(monitor, "WARN") == ["Could not detect active network interfaces"]
