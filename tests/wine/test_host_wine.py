"""The Windows build's interface DNS and system information under Wine: real Win32
calls, and the Windows build of the simulated tools found beside the executable, as
Windows finds programs in the executable's own directory first."""

import json
import shutil
import subprocess

import pytest
from agent import WINDOWS_BUILD, WINE_RUN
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
    done = subprocess.run([str(WINE_RUN), str(host_dir / "vantrel-host-tool.exe"), *args], env=machine.wine_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
    assert done.stdout, f"exit {done.returncode}: {done.stderr.decode(errors='replace')[-2000:]}"
    return json.loads(done.stdout.decode().strip().splitlines()[-1])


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
