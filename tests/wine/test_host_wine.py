"""The Windows build's interface DNS and system information under Wine: real Win32
calls, and the Windows build of the simulated tools found beside the executable, as
Windows finds programs in the executable's own directory first."""

import shutil
import subprocess

import pytest
from agent import WINDOWS_BUILD, WINE_RUN
from tool_run import run_tool
from winsim import TOOLS, WINDOWS_TOOLS, SimMachine, adapter

BLANKS = "Local Area Connection 2"


@pytest.fixture
def machine(tmp_path):
    return SimMachine(tmp_path / "machine", [adapter(BLANKS, "Intel(R) Ethernet Connection (7) I219-V")])


@pytest.fixture
def host_dir(tmp_path):
    folder = tmp_path / "bin"
    folder.mkdir()
    shutil.copy(WINDOWS_BUILD / "vantrel-host-tool.exe", folder)
    for tool in TOOLS:
        shutil.copy(WINDOWS_TOOLS / f"{tool}.exe", folder)
    return folder


def host(machine, host_dir, *args):
    return run_tool([WINE_RUN, host_dir / "vantrel-host-tool.exe", *args], env=machine.wine_env(), timeout=180).result


def test_system_information_from_win32_and_getmac(machine, host_dir):
    info = host(machine, host_dir, "sysinfo")
    assert info["platform_id"] == 2
    assert info["version"]["major"] == 10
    # PowerShell is the simulated one ("Windows 10 Pro"); the version query is Wine's own.
    assert info["version"]["edition"] == "Pro"
    assert info["description"].startswith("Windows 1") and f"Build {info['version']['build']}" in info["description"]
    assert info["computer_name"]
    getmac = machine.log()[-1]
    assert getmac["tool"] == "getmac" and getmac["args"] == ["/fo", "csv", "/nh"]
    assert len(info["mac"]) == 17 and info["mac"] == info["mac"].upper()
    assert info["adapters"] and all(a["name"] and a["description"] for a in info["adapters"])


def test_a_name_with_blanks_reaches_netsh_as_one_argument(machine, host_dir):
    assert host(machine, host_dir, "proxy", BLANKS) == {BLANKS: True}
    assert machine.dns(BLANKS, "ipv4")["servers"] == ["127.0.0.1"]
    assert machine.dns(BLANKS, "ipv6")["servers"] == ["::1"]
    assert host(machine, host_dir, "read", BLANKS)["ipv4_dns"] == ["127.0.0.1"]
    assert all(entry["args"][4] == BLANKS for entry in machine.log() if entry["tool"] == "netsh")


TCPIP = r"HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces"
TCPIP6 = r"HKLM\SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters\Interfaces"


def reg(*args):
    done = subprocess.run([str(WINE_RUN), "reg", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode(errors="replace")


@pytest.fixture
def interface_values():
    """Writes interface registry values into the prefix (Wine fills none) and removes
    them again."""
    written = []

    def write(root, guid, name, value):
        key = f"{root}\\{guid}"
        reg("add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f")
        written.append((key, name))

    yield write
    for key, name in written:
        subprocess.run([str(WINE_RUN), "reg", "delete", key, "/v", name, "/f"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)


def test_interface_dns_is_read_from_the_registry_values(machine, host_dir, interface_values):
    # Wine's adapter list has GUIDs of its own: read them first.
    adapters = [a for a in host(machine, host_dir, "network") if a["guid"] and not a["loopback"]]
    if not adapters:
        pytest.skip("Wine lists no adapter with a GUID here")
    static, dhcp = adapters[0], adapters[-1]
    interface_values(TCPIP, static["guid"], "NameServer", "10.0.0.53,10.0.0.54 10.0.0.55")
    interface_values(TCPIP, static["guid"], "DhcpNameServer", "192.168.1.1")
    interface_values(TCPIP6, static["guid"], "NameServer", "2001:db8::53")
    if dhcp is not static:
        interface_values(TCPIP, dhcp["guid"], "NameServer", "")
        interface_values(TCPIP, dhcp["guid"], "DhcpNameServer", "192.168.5.1 192.168.5.2")

    seen = {a["guid"]: a for a in host(machine, host_dir, "network")}
    assert seen[static["guid"]]["tcpip"] == {"NameServer": "10.0.0.53,10.0.0.54 10.0.0.55",
                                             "DhcpNameServer": "192.168.1.1"}
    assert seen[static["guid"]]["tcpip6"]["NameServer"] == "2001:db8::53"
    assert host(machine, host_dir, "read", static["name"]) == {
        "ipv4_dns": ["10.0.0.53", "10.0.0.54", "10.0.0.55"], "ipv6_dns": ["2001:db8::53"], "is_dhcp": False}
    if dhcp is not static:
        assert seen[dhcp["guid"]]["tcpip"] == {"NameServer": "", "DhcpNameServer": "192.168.5.1 192.168.5.2"}
        assert host(machine, host_dir, "read", dhcp["name"])["ipv4_dns"] == ["192.168.5.1", "192.168.5.2"]
    # Read without netsh, whose Wine version prints nothing.
    assert not [e for e in machine.log() if e["tool"] == "netsh"]
