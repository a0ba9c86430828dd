"""Interface DNS reading and writing and system information through the real process
layer, against the simulated Windows tools."""


import pytest
from agent import LINUX_BUILD
from tool_run import run_tool
from winsim import SimMachine, adapter

BLANKS = "Local Area Connection 2"


@pytest.fixture
def machine(tmp_path):
    return SimMachine(tmp_path / "machine", [
        adapter(BLANKS, "Intel(R) Ethernet Connection (7) I219-V"),
        adapter("Wi-Fi", "Intel(R) Wi-Fi 6 AX201", ipv6=False),
        adapter("Office", "Realtek PCIe GbE", dns={"ipv4": {"source": "static", "servers": ["172.20.0.53"]}}),
    ])


def host(machine, *args):
    return run_tool([LINUX_BUILD / "vantrel-host-tool", *args], env=machine.env(), timeout=60).result


def netsh_calls(machine):
    return [entry["args"] for entry in machine.log() if entry["tool"] == "netsh"]


def test_a_name_with_blanks_stays_one_argument(machine):
    assert host(machine, "read", BLANKS) == {
        "ipv4_dns": [],
        "ipv6_dns": ["fec0:0:0:ffff::1%1", "fec0:0:0:ffff::2%1", "fec0:0:0:ffff::3%1"],
        "is_dhcp": True,
    }
    assert host(machine, "proxy", BLANKS) == {BLANKS: True}
    assert machine.dns(BLANKS, "ipv4")["servers"] == ["127.0.0.1"]
    assert machine.dns(BLANKS, "ipv6")["servers"] == ["::1"]
    for args in netsh_calls(machine):
        assert args[4] == BLANKS


def test_static_servers_read_as_static_and_write_back_in_order(machine):
    assert host(machine, "read", "Office") == {"ipv4_dns": ["172.20.0.53"], "ipv6_dns": [
        "fec0:0:0:ffff::1%1", "fec0:0:0:ffff::2%1", "fec0:0:0:ffff::3%1"], "is_dhcp": False}
    assert host(machine, "set", "Office", "ipv4", "10.1.1.1") == {"ok": True}
    assert host(machine, "add", "Office", "ipv4", "10.1.1.2", "2") == {"ok": True}
    assert netsh_calls(machine)[-1] == ["interface", "ip", "add", "dns", "Office", "10.1.1.2", "2"]
    assert host(machine, "read", "Office")["ipv4_dns"] == ["10.1.1.1", "10.1.1.2"]
    assert host(machine, "dhcp", "Office") == {"ok": True}
    assert host(machine, "read", "Office")["is_dhcp"] is True


def test_an_adapter_without_ipv6_still_takes_the_proxy(machine):
    assert host(machine, "proxy", "Wi-Fi") == {"Wi-Fi": True}
    assert machine.dns("Wi-Fi", "ipv4")["servers"] == ["127.0.0.1"]
    assert host(machine, "read", "Wi-Fi")["ipv6_dns"] == []


def test_concurrent_commands_lose_no_update(tmp_path):
    names = [f"Ethernet {i}" for i in range(12)]
    machine = SimMachine(tmp_path / "machine", [adapter(name) for name in names])
    assert host(machine, "proxy", *names) == {name: True for name in names}
    for name in names:
        assert machine.dns(name, "ipv4")["servers"] == ["127.0.0.1"], name
        assert machine.dns(name, "ipv6")["servers"] == ["::1"], name


def test_active_interfaces_and_system_information(machine):
    machine.update(lambda doc: doc["adapters"][1].update(status="Disconnected"))
    assert host(machine, "interfaces") == [BLANKS, "Office"]
    info = host(machine, "sysinfo")
    assert info["description"] == "Windows 11 | Pro | 23H2 | Build 22631 | Installed: 2023-11-14"
    assert info["computer_name"] == "DESKTOP-7Q2M4LD"
    assert info["mac"].count(":") == 5 and info["mac"] == info["mac"].upper()
    assert [a["name"] for a in info["adapters"]] == [BLANKS, "Wi-Fi", "Office"]
