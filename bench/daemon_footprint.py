#!/usr/bin/env python3
"""The console daemon's footprint over time on the simulated host: resident memory and
CPU seconds per hour while Registered and while Active (run by hand, as root, after
the Linux build):

    python3 bench/daemon_footprint.py [--minutes 10]

The agent runs as in tests/e2e/test_daemon.py: the real vantrel-agent with the
dnsproxy.exe stand-in beside it, dnsmasq for the location probe and a local HTTPS
management server, in a private network namespace. CPU time is read from
/proc/<pid>/stat: the agent's own (user + system) and that of the tool runs it waited
for (netsh, PowerShell, getmac: children's user + system). The long-lived proxy is a
child it does not wait for, so its time is not in either figure."""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tests" / "support"), str(REPO / "tests" / "e2e")]

from test_daemon import CODE, daemon_on_simulated_host  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def agent_pid(daemon):
    """nsenter execs the agent, so the process the test started is the agent."""
    return daemon.process.pid


def sample(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / TICKS
    children = (int(fields[13]) + int(fields[14])) / TICKS
    status = {line.split(":")[0]: line.split()[1] for line in Path(f"/proc/{pid}/status").read_text().splitlines()
              if line.startswith(("VmRSS:", "RssAnon:", "RssFile:"))}
    # RssAnon is the agent's own memory; RssFile is mostly shared library pages that
    # every process using those libraries shares.
    return own, children, (int(status["VmRSS"]), int(status["RssAnon"]), int(status["RssFile"]))


def measure(daemon, seconds, label):
    pid = agent_pid(daemon)
    own0, children0, rss0 = sample(pid)
    peak = rss0[1]
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        time.sleep(min(5, seconds))
        peak = max(peak, sample(pid)[2][1])
    own1, children1, rss1 = sample(pid)
    hours = (time.monotonic() - began) / 3600
    print(f"{label:<11} {seconds / 60:5.1f} min  RSS {rss0[0] / 1024:5.1f} -> {rss1[0] / 1024:5.1f} MiB "
          f"(private {rss0[1] / 1024:4.1f} -> {rss1[1] / 1024:4.1f}, peak {peak / 1024:4.1f}; "
          f"shared files {rss1[2] / 1024:4.1f})  CPU {(own1 - own0) / hours:6.2f} s/h own, "
          f"{(children1 - children0) / hours:6.2f} s/h in tool runs")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp, daemon_on_simulated_host(Path(temp)) as daemon:
        daemon.start()
        done = daemon.ctl("register", CODE, daemon.server_url)
        assert done.returncode == 0, done.stderr
        measure(daemon, args.minutes * 60, "Registered")
        done = daemon.ctl("start")
        assert done.returncode == 0, done.stderr
        measure(daemon, args.minutes * 60, "Active")
        daemon.ctl("shutdown")
        daemon.process.wait(timeout=60)


if __name__ == "__main__":
    main()
