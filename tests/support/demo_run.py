"""Runs scripts/demo.sh as the README's main command, for the Linux and the Windows
flow: its environment, the processes it started, its DNS tables, and a run interrupted
half-way."""

import os
import signal
import subprocess
import time
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DEMO = REPO / "scripts" / "demo.sh"

# The step lines both flows print once the agent runs.
STEPS_AFTER_THE_AGENT = [
    "▶ status: Unregistered, protection off",
    "▶ register VTRL-DEMO-2026: Device registered and assigned successfully",
    "▶ status: Registered (device registered and assigned), protection off",
    "▶ start: DNS protection started successfully",
    "▶ query blocked.example: via 127.0.0.1 → 0.0.0.0, answered by the DoH upstream "
    "(its log: query[A] blocked.example)",
    "▶ query intranet.corp: via 127.0.0.1 → NXDOMAIN, via the office DNS 10.20.0.53 → 10.20.0.15",
    "▶ stop: DNS protection stopped successfully",
    "▶ shutdown: Shutdown initiated; the agent exited with code 0",
]


def demo_env(tmp_path):
    """The environment of one demo run, with a mark every process it starts inherits
    (under Wine, Wine's own processes and the Windows programs' too)."""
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


def no_processes_left(env, wait=10):
    """Whether every process of the run has gone, allowing `wait` seconds for the last
    ones to end."""
    deadline = time.monotonic() + wait
    while processes_of(env) and time.monotonic() < deadline:
        time.sleep(0.1)
    return processes_of(env) == []


def table(output, title):
    """{interface: (IPv4 text, IPv6 text)} of the table printed under `title` (fixed columns)."""
    lines = output.splitlines()
    at = lines.index(f"  {title}")
    return {row[4:14].strip(): (row[15:35].strip(), row[36:].strip()) for row in lines[at + 2:at + 5]}


def interrupt_after(step, args, env, timeout):
    """Runs the demo with `args`, sends Ctrl+C to its process group once it has printed
    the line of `step` (e.g. "▶ start:"), and returns its exit code with everything it
    printed."""
    demo = subprocess.Popen([DEMO, *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    seen = []
    try:
        for line in demo.stdout:
            seen.append(line)
            if line.startswith(step):
                break
        assert seen and seen[-1].startswith(step), "".join(seen)
        # Ctrl+C reaches the whole foreground process group.
        os.killpg(demo.pid, signal.SIGINT)
        rest, _ = demo.communicate(timeout=timeout)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    return demo.returncode, "".join(seen) + rest
