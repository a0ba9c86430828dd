"""The simulated Windows tools (tools/winsim), Linux build: output shapes of English
Windows, state changes, concurrency, failure injection and taskkill's machine boundary."""

import os
import shutil
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from winsim import LINUX_TOOLS, SimMachine, adapter  # noqa: E402

DATA = Path(__file__).resolve().parents[1] / "data" / "winsim"
LISTING = ("Get-NetAdapter | Where-Object {$_.Status -eq 'Up' -and $_.InterfaceDescription -notlike "
           "'*Loopback*'} | Select-Object -ExpandProperty Name")
PLACEHOLDERS = ["fec0:0:0:ffff::1%1", "fec0:0:0:ffff::2%1", "fec0:0:0:ffff::3%1"]

pytestmark = pytest.mark.skipif(not (LINUX_TOOLS / "netsh").exists(), reason="winsim not built")


def expected(name):
    return (DATA / name).read_text(encoding="utf-8").replace("\n", "\r\n")


def dns(source, servers=None, dhcp=None, suffix=None):
    state = {"source": source}
    if servers is not None:
        state["servers"] = servers
    if dhcp is not None:
        state["dhcp_servers"] = dhcp
    if suffix:
        state["register_suffix"] = suffix
    return state


def dual(name, v4, v6):
    return adapter(name, dns={"ipv4": v4, "ipv6": v6})


# The adapters of the recorded `show dnsservers` listings, both families.
OPENVPN_MACHINE = [
    dual("Ethernet", dns("dhcp"), dns("dhcp")),
    dual("OpenVPN Wintun", dns("static", []), dns("static", [PLACEHOLDERS[0], PLACEHOLDERS[2]])),
    dual("vEthernet (Default Switch)", dns("static", [], suffix="None"), dns("static", PLACEHOLDERS, suffix="None")),
    dual("Ethernet 2", dns("static", []), dns("static", PLACEHOLDERS)),
    dual("OpenVPN TAP-Windows6", dns("dhcp"), dns("dhcp", dhcp=[PLACEHOLDERS[0], PLACEHOLDERS[2]])),
    dual("OpenVPN Data Channel Offload", dns("static", ["172.16.0.2"]), dns("static", ["2001:678:3fc::1"])),
    dual("Local Area Connection* 1", dns("dhcp"), dns("dhcp")),
    dual("Local Area Connection* 10", dns("dhcp"), dns("dhcp")),
    dual("Wi-Fi", dns("dhcp", dhcp=["172.16.0.2"]), dns("dhcp", dhcp=[])),
    dual("Loopback Pseudo-Interface 1", dns("static", []), dns("static", PLACEHOLDERS)),
]

VMWARE_MACHINE = [adapter("Ethernet 2", status="Disconnected")] + [
    adapter(name) for name in ("Ethernet", "Ethernet 3", "VMware Network Adapter VMnet1",
                               "VMware Network Adapter VMnet8", "Wi-Fi", "Local Area Connection* 15")
]

GETMAC_MACHINE = [
    adapter("Ethernet", mac="FC-6D-77-6C-63-5D", guid="9DD019A3-9D0F-4407-9633-C08F60D958FD"),
    adapter("Wi-Fi", mac="74-D4-DD-CF-7A-E7", status="Disconnected"),
    adapter("Bluetooth Network Connection", mac=None, status="Disconnected"),
]

WIN7_MACHINE = [adapter("Local Area Connection 2", "Intel(R) PRO/1000 MT Desktop Adapter", mac="08-00-27-3C-31-98",
                        guid="953A9528-4226-46A7-86D9-2ABD5E01EE09")]


@pytest.mark.parametrize("sample, adapters, members, argv", [
    ("ip-show-dns-static-one-server.txt", [dual("Ethernet", dns("static", ["10.1.1.1"]), dns("dhcp"))], {},
     ["netsh", "interface", "ip", "show", "dns", "Ethernet"]),
    ("ip-show-dns-static-none.txt", [dual("Ethernet", dns("static", []), dns("dhcp"))], {},
     ["netsh", "i", "i", "sh", "dns", "Ethernet"]),
    ("ipv4-show-dnsservers-all.txt", OPENVPN_MACHINE, {}, ["netsh", "interface", "ipv4", "show", "dnsservers"]),
    ("ipv6-show-dnsservers-all.txt", OPENVPN_MACHINE, {}, ["netsh", "interface", "ipv6", "show", "dnsservers"]),
    ("show-interface.txt", VMWARE_MACHINE, {}, ["netsh", "interface", "show", "interface"]),
    ("getmac-table.txt", GETMAC_MACHINE, {}, ["getmac"]),
    ("getmac-csv-nh-verbose.txt", WIN7_MACHINE, {}, ["getmac", "/fo", "csv", "/nh", "/v"]),
    ("set-dns-server-incorrect.txt", [adapter("Ethernet")], {},
     ["netsh", "interface", "ip", "set", "dns", "Ethernet", "static", "10.1.1.256"]),
    ("unknown-interface.txt", [adapter("Ethernet")], {},
     ["netsh", "interface", "ip", "set", "dns", "151", "static", "10.1.1.1"]),
    ("requires-elevation.txt", [adapter("Ethernet")], {"elevated": False},
     ["netsh", "interface", "ip", "set", "dns", "Ethernet", "dhcp"]),
])
def test_output_matches_recorded_windows(tmp_path, sample, adapters, members, argv):
    machine = SimMachine(tmp_path, adapters, **members)
    done = machine.run(*argv)
    assert done.stdout == expected(sample)
    assert done.stderr == ""
    failing = sample in ("set-dns-server-incorrect.txt", "unknown-interface.txt", "requires-elevation.txt")
    assert done.returncode == (1 if failing else 0)
    if failing:
        assert "dns" not in machine.adapter(adapters[0]["name"]), "a refused change must not touch the state"


def show(machine, family, name):
    done = machine.run("netsh", "interface", family, "show", "dns", name)
    assert done.returncode == 0, done.stdout
    return done.stdout.replace("\r\n", "\n")


def test_set_add_and_dhcp_change_what_show_prints(tmp_path):
    name = "Local Area Connection"  # blanks: one argument
    machine = SimMachine(tmp_path, [adapter(name)])
    assert "DNS servers configured through DHCP:  None\n" in show(machine, "ip", name)
    assert "DNS servers configured through DHCP:  fec0:0:0:ffff::1%1\n" in show(machine, "ipv6", name)

    for argv in (["ip", "set", "dns", name, "static", "8.8.8.8"],
                 ["ip", "add", "dns", name, "1.1.1.1", "3"],      # past the end: appended
                 ["ip", "add", "dns", name, "9.9.9.9", "2"],
                 ["ipv6", "set", "dns", f"name={name}", "source=static", "address=::1", "register=primary"],
                 ["ipv6", "add", "dns", name, "2001:db8::53", "1"]):
        done = machine.run("netsh", "interface", *argv)
        assert (done.returncode, done.stdout, done.stderr) == (0, "\r\n", ""), argv

    assert show(machine, "ip", name) == (
        f'\nConfiguration for interface "{name}"\n'
        "    Statically Configured DNS Servers:    8.8.8.8\n"
        "                                          9.9.9.9\n"
        "                                          1.1.1.1\n"
        "    Register with which suffix:           Primary only\n\n")
    assert machine.dns(name, "ipv6")["servers"] == ["2001:db8::53", "::1"]

    assert machine.run("netsh", "interface", "ip", "add", "dns", name, "9.9.9.9", "1").stdout == \
        "The object already exists.\r\n\r\n"
    assert machine.run("netsh", "interface", "ip", "set", "dns", name, "dhcp").returncode == 0
    assert machine.dns(name, "ipv4") == {"source": "dhcp", "servers": []}
    assert "DNS servers configured through DHCP:  None\n" in show(machine, "ip", name)
    assert machine.dns(name, "ipv6")["source"] == "static"

    log = machine.log()
    assert log[0] == {"tool": "netsh", "args": ["interface", "ip", "show", "dns", name], "exit": 0}
    assert [entry["exit"] for entry in log].count(1) == 1


def test_add_to_a_dhcp_interface_starts_a_static_list(tmp_path):
    machine = SimMachine(tmp_path, [dual("Wi-Fi", dns("dhcp", dhcp=["192.168.1.1"]), dns("dhcp"))])
    assert machine.run("netsh", "interface", "ip", "add", "dns", "Wi-Fi", "10.0.0.1", "2").returncode == 0
    assert machine.dns("Wi-Fi", "ipv4") == {"source": "static", "servers": ["10.0.0.1"], "dhcp_servers": ["192.168.1.1"]}


def test_interfaces_outside_a_context_are_unknown_there(tmp_path):
    machine = SimMachine(tmp_path, [adapter("Tunnel", ipv6=False), adapter("Spare", status="Disabled")])
    unknown = expected("unknown-interface.txt")
    for argv in (["ipv6", "show", "dns", "Tunnel"], ["ipv6", "set", "dns", "Tunnel", "static", "::1"],
                 ["ip", "show", "dns", "Spare"], ["ip", "set", "dns", "Nowhere", "dhcp"]):
        done = machine.run("netsh", "interface", *argv)
        assert (done.returncode, done.stdout) == (1, unknown), argv
    assert machine.run("netsh", "interface", "ip", "set", "dns", "Tunnel", "static", "127.0.0.1").returncode == 0
    assert machine.run("netsh", "interface", "ip", "show", "dns", "tunnel").returncode == 0  # any letter case
    listing = machine.run("netsh", "interface", "show", "interface").stdout
    assert "Disabled       Disconnected   Dedicated        Spare\r\n" in listing


@pytest.mark.parametrize("argv, stdout", [
    (["interface", "ip", "set", "dns", "Ethernet"], "The syntax supplied for this command is not valid. "
     "Check help for the correct syntax.\r\n\r\n"),
    (["interface", "ip", "set", "dns", "Ethernet", "static"], "The syntax supplied for this command is not valid. "
     "Check help for the correct syntax.\r\n\r\n"),
    (["interface", "ipv6", "set", "dns", "Ethernet", "static", "127.0.0.1"],
     "\r\nThe configured DNS server is incorrect or does not exist.\r\n"),
    (["interface", "ip", "delete", "dns", "Ethernet", "all"],
     "The following command was not found: interface ip delete dns Ethernet all.\r\n"),
])
def test_netsh_refuses_bad_commands(tmp_path, argv, stdout):
    machine = SimMachine(tmp_path, [adapter("Ethernet")])
    done = machine.run("netsh", *argv)
    assert (done.returncode, done.stdout) == (1, stdout)
    assert "dns" not in machine.adapter("Ethernet")


def test_concurrent_ipv4_and_ipv6_changes_lose_no_update(tmp_path):
    names = [f"Ethernet {i}" for i in range(50)]
    machine = SimMachine(tmp_path, [adapter(n) for n in names])
    env = machine.env()

    def set_both(name):
        procs = [subprocess.Popen(["netsh", "interface", family, "set", "dns", name, "static", addr], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for family, addr in (("ip", "127.0.0.1"), ("ipv6", "::1"))]
        return [p.wait(timeout=60) for p in procs]

    with ThreadPoolExecutor(max_workers=16) as pool:
        assert all(codes == [0, 0] for codes in pool.map(set_both, names))
    for name in names:
        assert machine.dns(name, "ipv4")["servers"] == ["127.0.0.1"], name
        assert machine.dns(name, "ipv6")["servers"] == ["::1"], name
    assert len(machine.log()) == 100
    assert not list(tmp_path.glob("*.tmp"))


def test_powershell_answers_the_two_scripts_only(tmp_path):
    machine = SimMachine(tmp_path, [
        adapter("Ethernet", "Intel(R) Ethernet Connection (7) I219-V"),
        adapter("Wi-Fi", status="Disconnected"),
        adapter("Loopback Pseudo-Interface 1", "Software LOOPBACK Interface 1"),
        adapter("Wi-Fi 2", "WireGuard Tunnel"),
    ], product_name="Windows 10 Pro")
    done = machine.run("powershell", "-Command", LISTING)
    assert (done.returncode, done.stdout) == (0, "Ethernet\r\nWi-Fi 2\r\n")
    done = machine.run("powershell", "-Command", "(Get-ComputerInfo).WindowsProductName")
    assert (done.returncode, done.stdout) == (0, "Windows 10 Pro\r\n")
    done = machine.run("powershell", "-Command", "Get-Process")
    assert done.returncode == 1 and "Get-Process" in done.stderr and done.stdout == ""

    machine.update(lambda doc: doc.pop("product_name"))
    done = machine.run("powershell", "-Command", "(Get-ComputerInfo).WindowsProductName")
    assert (done.returncode, done.stdout) == (0, "")


def test_getmac_csv_lists_every_adapter_address_first(tmp_path):
    machine = SimMachine(tmp_path, [adapter("Tunnel", mac=None), adapter("Ethernet"), adapter("Wi-Fi")])
    lines = machine.run("getmac", "/fo", "csv", "/nh").stdout.split("\r\n")
    assert lines[0] == '"N/A","Hardware not present"' and lines[-1] == ""
    macs = [line.split(",")[0].strip('"') for line in lines[1:-1]]
    assert len(macs) == 2 and len(set(macs)) == 2
    assert all(len(m) == 17 and m.count("-") == 5 for m in macs)
    assert machine.run("getmac", "/fo", "csv", "/nh").stdout == "\r\n".join(lines)  # stable per machine


def test_failure_injection(tmp_path):
    machine = SimMachine(tmp_path, [
        adapter("Ethernet", fail={"ipv6 set dns": {"exit": 1, "stdout": "Element not found.\r\n\r\n", "times": 1}}),
        adapter("Wi-Fi", fail={"ip set dns": {"exit": 1, "stdout": "\r\nThe configured DNS server is incorrect "
                                              "or does not exist.\r\n", "apply": True}}),
    ], fail=[{"tool": "getmac", "exit": 5, "stderr": "ERROR: boom\r\n"},
             {"tool": "netsh", "match": "show dns Wi-Fi", "exit": 1, "stderr": "denied\r\n"}])

    first = machine.run("netsh", "interface", "ipv6", "set", "dns", "Ethernet", "static", "::1")
    assert (first.returncode, first.stdout) == (1, "Element not found.\r\n\r\n")
    assert "dns" not in machine.adapter("Ethernet")
    again = machine.run("netsh", "interface", "ipv6", "set", "dns", "Ethernet", "static", "::1")
    assert again.returncode == 0 and machine.dns("Ethernet", "ipv6")["servers"] == ["::1"]
    assert machine.run("netsh", "interface", "ip", "set", "dns", "Ethernet", "static", "127.0.0.1").returncode == 0

    applied = machine.run("netsh", "interface", "ip", "set", "dns", "Wi-Fi", "static", "10.1.1.1")
    assert applied.returncode == 1 and "incorrect" in applied.stdout
    assert machine.dns("Wi-Fi", "ipv4")["servers"] == ["10.1.1.1"]

    shown = machine.run("netsh", "interface", "ip", "show", "dns", "Wi-Fi")
    assert (shown.returncode, shown.stdout, shown.stderr) == (1, "", "denied\r\n")
    assert machine.run("netsh", "interface", "ip", "show", "dns", "Ethernet").returncode == 0
    assert (machine.run("getmac", "/fo", "csv", "/nh").returncode, machine.log()[-1]["exit"]) == (5, 5)


def test_tools_need_a_machine(tmp_path):
    env = SimMachine(tmp_path).env()
    del env["VANTREL_SIM_ROOT"]
    for tool in ("netsh", "powershell", "getmac", "taskkill"):
        done = subprocess.run([tool], env=env, capture_output=True, text=True)
        assert done.returncode == 1 and "VANTREL_SIM_ROOT" in done.stderr, tool
    (tmp_path / "machine.json").write_text("[not json", encoding="utf-8")
    done = subprocess.run(["netsh", "interface", "show", "interface"], env={**env, "VANTREL_SIM_ROOT": str(tmp_path)},
                          capture_output=True, text=True)
    assert done.returncode == 1 and "machine.json" in done.stderr


@pytest.fixture
def stand_in(tmp_path):
    """Starts copies of `sleep` named dnsproxy.exe on this and other machines."""
    program = tmp_path / "bin" / "dnsproxy.exe"
    program.parent.mkdir()
    shutil.copy("/bin/sleep", program)
    started = []

    def start(root):
        env = {k: v for k, v in os.environ.items() if k != "VANTREL_SIM_ROOT"}
        if root is not None:
            env["VANTREL_SIM_ROOT"] = str(root)
        started.append(subprocess.Popen([str(program), "300"], env=env))
        return started[-1]

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        proc.wait()


def wait_gone(proc):
    deadline = time.monotonic() + 10
    while proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return proc.poll() is not None


def test_taskkill_ends_only_this_machines_processes(tmp_path, stand_in):
    machine = SimMachine(tmp_path / "machine", [adapter("Ethernet")])
    mine = stand_in(machine.root)
    elsewhere = stand_in(tmp_path / "other")
    unsimulated = stand_in(None)

    done = machine.run("taskkill", "/F", "/PID", str(elsewhere.pid))
    assert (done.returncode, done.stdout, done.stderr) == (128, "", f'ERROR: The process "{elsewhere.pid}" not found.\r\n')

    done = machine.run("taskkill", "/F", "/IM", "DNSPROXY")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f'SUCCESS: The process "DNSPROXY" with PID {mine.pid} has been terminated.\r\n'
    assert wait_gone(mine)
    assert elsewhere.poll() is None and unsimulated.poll() is None

    done = machine.run("taskkill", "/F", "/IM", "dnsproxy.exe")
    assert (done.returncode, done.stdout, done.stderr) == (128, "", 'ERROR: The process "dnsproxy.exe" not found.\r\n')

    again = stand_in(machine.root)
    done = machine.run("taskkill", "/F", "/PID", str(again.pid))
    assert (done.returncode, done.stdout) == (0, f"SUCCESS: The process with PID {again.pid} has been terminated.\r\n")
    assert wait_gone(again)
    assert elsewhere.poll() is None
    assert machine.run("taskkill", "/F").returncode == 1
