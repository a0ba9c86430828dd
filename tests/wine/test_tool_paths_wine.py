"""Tools are started by their full path under Wine: a netsh.exe planted in the working
directory of a command is never run, the one in the system directory is.

The prefix is one of this module's own, whose system32\\netsh.exe is the simulated
netsh, so the test can see which netsh ran; the host tool's own directory holds no tools."""

import os
import shutil
import subprocess

import pytest
from agent import WINDOWS_BUILD, WINE_RUN
from winsim import WINDOWS_TOOLS, SimMachine, adapter, windows_path

HOST_TOOL = WINDOWS_BUILD / "vantrel-host-tool.exe"
CHILD = WINDOWS_BUILD / "vantrel-test-child.exe"
ADAPTER = "Ethernet"

pytestmark = pytest.mark.skipif(not HOST_TOOL.exists() or not (WINDOWS_TOOLS / "netsh.exe").exists(),
                                reason="the Windows build is missing")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("wine") / "prefix"
    env = dict(os.environ, VANTREL_WINEPREFIX=str(prefix))
    subprocess.run([str(WINE_RUN), str(CHILD), "exit", "0"], env=env, stdin=subprocess.DEVNULL, check=True,
                   capture_output=True, timeout=300)
    shutil.copy(WINDOWS_TOOLS / "netsh.exe", prefix / "drive_c" / "windows" / "system32" / "netsh.exe")
    # Wine prefers its builtin programs to files of the same name in system32.
    subprocess.run([str(WINE_RUN), "reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", "netsh.exe", "/d",
                    "native", "/f"], env=env, stdin=subprocess.DEVNULL, check=True, capture_output=True, timeout=120)
    yield prefix
    subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=str(prefix)), timeout=60)


def test_a_netsh_in_the_working_directory_is_not_run(tmp_path, prefix):
    machine = SimMachine(tmp_path / "machine", [adapter(ADAPTER)])
    host_dir = tmp_path / "bin"
    host_dir.mkdir()
    shutil.copy(HOST_TOOL, host_dir)
    work = tmp_path / "work"
    work.mkdir()
    shutil.copy(CHILD, work / "netsh.exe")
    marker = tmp_path / "planted-netsh-ran.txt"

    env = machine.wine_env()
    env.update(VANTREL_WINEPREFIX=str(prefix), VANTREL_TEST_CHILD_MARKER=windows_path(marker))
    done = subprocess.run([str(WINE_RUN), str(host_dir / "vantrel-host-tool.exe"), "proxy", ADAPTER], env=env,
                          cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=180)

    assert not marker.exists(), f"the planted netsh.exe ran: {marker.read_text()}"
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
    assert [entry["tool"] for entry in machine.log()] == ["netsh", "netsh"]
    assert machine.dns(ADAPTER, "ipv4")["servers"] == ["127.0.0.1"]
