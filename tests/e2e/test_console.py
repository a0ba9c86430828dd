"""Console commands of the Linux build, end to end."""

import re
import subprocess
import time

import pytest
from console_cases import *  # noqa: F401,F403  (the shared cases run here against the Linux binary)
from console_cases import SAVED, SERVICE_COMMANDS, assert_service_failure, assert_service_success, write_data
from winsim import SimMachine


def test_missing_programdata_fails_the_data_commands(agent):
    out = agent.run("--clear-data", PROGRAMDATA=None)
    assert out.code == 1
    assert out.messages("ERROR") == [
        "❌ Failed to clear data: Generic error: PROGRAMDATA environment variable not found",
        "Generic error: PROGRAMDATA environment variable not found",
    ]


NO_SERVICE_MANAGER = "Service management error: There is no Windows service control manager on this system"


@pytest.mark.parametrize("flag", [flag for flag in SERVICE_COMMANDS if flag != "--kill-process"])
def test_service_commands_fail_without_a_service_manager(agent, flag):
    write_data(agent, SAVED)
    before = agent.data_file.read_bytes()
    out = agent.run(flag)
    assert_service_failure(out, flag, NO_SERVICE_MANAGER)
    # Nothing is cleared when the service cannot even be reached.
    assert agent.data_file.read_bytes() == before


def test_kill_process_ends_the_others_but_not_itself(agent, tmp_path):
    machine = SimMachine(tmp_path / "machine")
    env = machine.env(agent.env())
    out = agent.run("--kill-process", PATH=env["PATH"], VANTREL_SIM_ROOT=env["VANTREL_SIM_ROOT"])
    assert_service_success(out, "--kill-process")
    assert ("INFO", "vantrel_agent::windows_service", "Service process not found (may already be stopped)") in out.log
    args = machine.log()[-1]["args"]
    assert args[:4] == ["/F", "/IM", "vantrel-agent.exe", "/FI"] and re.fullmatch(r"PID ne \d+", args[4])

    daemon = subprocess.Popen(agent.host.command("vantrel-agent", "--daemon"), env=dict(env, **{
        "PROGRAMDATA": str(agent.program_data), "TMPDIR": str(agent.temp), "RUST_LOG": "warn"}),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        out = agent.run("--kill-process", PATH=env["PATH"], VANTREL_SIM_ROOT=env["VANTREL_SIM_ROOT"])
        assert_service_success(out, "--kill-process")
        assert ("INFO", "vantrel_agent::windows_service", "Service process terminated successfully") in out.log
        assert daemon.wait(timeout=30) != 0
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
