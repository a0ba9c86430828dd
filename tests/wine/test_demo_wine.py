"""scripts/demo.sh --windows, run as it is (without its build step): the same flow with
vantrel-agent.exe and vantrel-ctl.exe under Wine must succeed, carry the query through
the Windows stand-in on 127.0.0.1 over DNS-over-HTTPS to the organisation's filter, put
the laptop's DNS back, and leave no process, Wine prefix or file behind, also when
interrupted half-way."""

import json
import os
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest
from agent import WINDOWS_BUILD

REPO = Path(__file__).resolve().parents[2]
DEMO = REPO / "scripts" / "demo.sh"
NEEDED = [WINDOWS_BUILD / "vantrel-agent.exe", WINDOWS_BUILD / "vantrel-ctl.exe",
          WINDOWS_BUILD / "standin" / "dnsproxy.exe", WINDOWS_BUILD / "winsim" / "netsh.exe"]

pytestmark = pytest.mark.skipif(not all(p.exists() for p in NEEDED), reason="the Windows build is not there")


def demo_env(tmp_path):
    """The environment of one demo run, with a mark every process it starts inherits
    (Wine's own processes and the Windows programs' too)."""
    return dict(os.environ, NO_COLOR="1", TMPDIR=str(tmp_path), VANTREL_DEMO_RUN=uuid.uuid4().hex)


def processes_of(env):
    mark = f"VANTREL_DEMO_RUN={env['VANTREL_DEMO_RUN']}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != os.getpid():
            try:
                if mark in (entry / "environ").read_bytes().split(b"\0"):
                    found.append((entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace"))
            except OSError:
                pass
    return found


def no_processes_left(env):
    deadline = time.monotonic() + 10
    while processes_of(env) and time.monotonic() < deadline:
        time.sleep(0.2)
    return processes_of(env) == []


def table(output, title):
    """{interface: (IPv4 text, IPv6 text)} of the table printed under `title` (fixed columns)."""
    lines = output.splitlines()
    at = lines.index(f"  {title}")
    return {row[4:14].strip(): (row[15:35].strip(), row[36:].strip()) for row in lines[at + 2:at + 5]}


def test_the_windows_demo_runs_the_whole_flow_over_dns_over_https(tmp_path):
    work = tmp_path / "w"
    env = demo_env(tmp_path)
    done = subprocess.run([DEMO, "--windows", "--no-build", "--work-dir", work], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=400)
    output = done.stdout
    agent_log = (work / "logs" / "agent.log").read_text(encoding="utf-8", errors="replace")
    assert done.returncode == 0, output + done.stderr + agent_log[-4000:]

    steps = [line for line in output.splitlines() if line.startswith("▶ ")]
    assert steps[0].startswith("▶ agent: running (vantrel-agent.exe --daemon under Wine")
    assert steps[1:] == [
        "▶ status: Unregistered, protection off",
        "▶ register VTRL-DEMO-2026: Device registered and assigned successfully",
        "▶ status: Registered (device registered and assigned), protection off",
        "▶ start: DNS protection started successfully",
        "▶ query blocked.example: via 127.0.0.1 → 0.0.0.0, answered by the DoH upstream "
        "(its log: query[A] blocked.example)",
        "▶ query intranet.corp: via 127.0.0.1 → NXDOMAIN, via the office DNS 10.20.0.53 → 10.20.0.15",
        "▶ stop: DNS protection stopped successfully",
        "▶ shutdown: Shutdown initiated; the agent exited with code 0"]

    # Wine lists the namespace's interfaces; the VPN one is known by its name alone.
    assert "VPN interface detected: Corp-VPN (Corp-VPN)" in agent_log
    untouched = {"Wi-Fi": ("10.20.0.53", "-"), "Corp-VPN": ("10.8.0.1", "-")}
    assert table(output, "DNS before protection:") == {"Ethernet": ("DHCP (192.168.1.1)", "DHCP (nothing)"),
                                                        **untouched}
    assert table(output, "DNS with protection on:") == {"Ethernet": ("127.0.0.1", "::1"), **untouched}
    assert table(output, "DNS after protection off:") == table(output, "DNS before protection:")

    # The query went the Windows stand-in → DNS-over-HTTPS (curl, Schannel) → dnss → the
    # filter, and so did the proxy's health check.
    started = json.loads((work / "sim" / "dnsproxy-args.json").read_text())
    assert started["args"][:6] == ["-l", "127.0.0.1", "-l", "::1", "-u", "https://localhost:8443/dns-query"]
    assert ("[dnsproxy stderr] [info] forwarded blocked.example (type 1) over DNS-over-HTTPS to "
            "https://localhost:8443/dns-query") in agent_log
    upstream = (work / "logs" / "doh-upstream-queries.log").read_text()
    assert "query[A] blocked.example from 127.0.0.1" in upstream
    assert "query[A] google.com from 127.0.0.1" in upstream
    assert "VTRL-DEMO-2026" not in agent_log

    machine = json.loads((work / "sim" / "machine.json").read_text())
    ethernet = next(a for a in machine["adapters"] if a["name"] == "Ethernet")
    assert ethernet["dns"]["ipv4"]["source"] == "dhcp" and ethernet["dns"]["ipv6"]["source"] == "dhcp"
    ran = [json.loads(line) for line in (work / "sim" / "winsim.log").read_text().splitlines()]
    assert any(r["tool"] == "netsh" for r in ran), "the Windows build of the simulated tools did the writing"
    assert not [r for r in ran if "Corp-VPN" in r["args"]], "the VPN adapter is never touched"
    assert not (work / "wineprefix").exists()
    assert no_processes_left(env)


def test_an_interrupted_windows_demo_leaves_nothing_behind(tmp_path):
    env = demo_env(tmp_path)
    demo = subprocess.Popen([DEMO, "--windows", "--no-build"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    seen = []
    try:
        for line in demo.stdout:
            seen.append(line)
            if line.startswith("▶ start:"):
                break
        assert seen and seen[-1].startswith("▶ start:"), "".join(seen)
        # Ctrl+C reaches the whole foreground process group.
        os.killpg(demo.pid, signal.SIGINT)
        rest, _ = demo.communicate(timeout=120)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    assert demo.returncode == 130, "".join(seen) + rest
    assert "Interrupted: cleaning up." in rest
    assert no_processes_left(env), processes_of(env)
    assert list(tmp_path.iterdir()) == []
