"""The Windows build of the simulated tools under Wine prints what the Linux build prints and
shares the machine with it, the root given as a Windows path."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from winsim import LINUX_TOOLS, WINDOWS_TOOLS, SimMachine, adapter  # noqa: E402

pytestmark = pytest.mark.skipif(
    not (WINDOWS_TOOLS / "netsh.exe").exists() or not (LINUX_TOOLS / "netsh").exists(),
    reason="winsim not built for both targets")

LISTING = ("Get-NetAdapter | Where-Object {$_.Status -eq 'Up' -and $_.InterfaceDescription -notlike "
           "'*Loopback*'} | Select-Object -ExpandProperty Name")


@pytest.fixture
def machine(tmp_path):
    return SimMachine(tmp_path / "machine", [
        adapter("Ethernet", dns={"ipv4": {"source": "static", "servers": ["10.1.1.1", "10.1.1.2"]}}),
        adapter("Local Area Connection* 15", status="Disconnected", mac=None),
        adapter("Wi-Fi 2", "WireGuard Tunnel", ipv6=False),
    ])


@pytest.mark.parametrize("argv", [
    ["netsh", "interface", "show", "interface"],
    ["netsh", "interface", "ipv6", "show", "dnsservers"],
    ["netsh", "interface", "ip", "show", "dns", "Ethernet"],
    ["netsh", "interface", "ipv6", "show", "dns", "Wi-Fi 2"],
    ["powershell", "-Command", LISTING],
    ["getmac", "/fo", "csv", "/nh"],
    ["taskkill", "/F", "/IM", "nosuch.exe"],
])
def test_windows_build_prints_like_the_linux_build(machine, argv):
    linux = machine.run(*argv)
    wine = machine.run_wine(*argv)
    assert (wine.returncode, wine.stdout, wine.stderr) == (linux.returncode, linux.stdout, linux.stderr)


def test_windows_build_changes_the_shared_machine(machine):
    name = "Local Area Connection* 15"
    done = machine.run_wine("netsh", "interface", "ipv6", "set", "dns", name, "static", "::1")
    assert (done.returncode, done.stdout) == (0, "\r\n")
    assert machine.dns(name, "ipv6") == {"source": "static", "servers": ["::1"]}
    assert machine.log()[-1] == {"tool": "netsh", "args": ["interface", "ipv6", "set", "dns", name, "static", "::1"],
                                 "exit": 0}
    assert "::1\r\n" in machine.run("netsh", "interface", "ipv6", "show", "dns", name).stdout
