"""The Windows package under Wine: built with wixl by scripts/package.sh, installed
silently with msiexec into a throw-away prefix, upgraded by a newer build, and removed.
The service it registers runs the agent (Wine's service manager starts it)."""

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest
from agent import REPO, WINDOWS_BUILD, WINE_RUN, processes_marked

PACKAGE = REPO / "scripts" / "package.sh"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\VantrelAgent"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"

pytestmark = pytest.mark.skipif(not (WINDOWS_BUILD / "vantrel-agent.exe").exists() or not shutil.which("wixl"),
                                reason="the Windows build or wixl is missing")


class Prefix:
    """A throw-away prefix whose wineserver stays up for the whole test: when the last
    Wine process of a prefix ends, its wineserver ends too, and the next command boots
    the prefix again, which starts every automatic service (the agent's included)."""

    def __init__(self, path):
        self.env = dict(os.environ, VANTREL_WINEPREFIX=str(path))
        self.drive_c = path / "drive_c"
        # A Wine process that waits on its input until the test ends keeps the prefix up.
        # It makes the prefix; nothing else starts until it runs, since two Wine
        # programs booting a prefix at once can leave msiexec waiting for ever.
        self.keeper = subprocess.Popen([str(WINE_RUN), "cmd", "/c", "pause"], env=self.env, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while not processes_marked("VANTREL_WINEPREFIX", str(path), "cmd.exe"):
            assert self.keeper.poll() is None and time.monotonic() < deadline, "the prefix did not come up"
            time.sleep(0.2)
        self.run("cmd", "/c", "exit")

    def run(self, *args, timeout=300):
        done = subprocess.run([str(WINE_RUN), *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)
        return done.returncode, done.stdout.decode(errors="replace").replace("\r", "")

    def msiexec(self, *args):
        return self.run("msiexec", *args, "/qn")[0]

    def values(self, key):
        code, out = self.run("reg", "query", key, "/s")
        found = {}
        for line in out.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                found.setdefault(parts[0], []).append(parts[2])
        return found

    def service_state(self):
        code, out = self.run("sc", "query", "VantrelAgent")
        for line in out.splitlines():
            if "STATE" in line:
                return line.split()[3]
        return None

    def wait_for_state(self, wanted, limit=60):
        deadline = time.monotonic() + limit
        while (state := self.service_state()) != wanted:
            assert time.monotonic() < deadline, f"the service is {state}, not {wanted}"
            time.sleep(1)

    def stop_service(self):
        """Wine's msiexec sends the stop but does not wait for the service to stop (Windows
        Installer waits, ServiceControl Wait="yes"), and then fails to create the new
        service over the old one; so the tests stop it first and wait."""
        code, out = self.run("sc", "stop", "VantrelAgent")
        assert code == 0, out
        self.wait_for_state("STOPPED")
        deadline = time.monotonic() + 30
        while subprocess.run(["pgrep", "-f", "vantrel-agent.exe --service"], capture_output=True).returncode == 0:
            assert time.monotonic() < deadline, "the service process did not end"
            time.sleep(0.5)

    def close(self):
        self.keeper.stdin.close()
        subprocess.run(["wineserver", "-k"], env=dict(self.env, WINEPREFIX=self.env["VANTREL_WINEPREFIX"]),
                       capture_output=True, timeout=60)


def build_package(version, output):
    done = subprocess.run([str(PACKAGE), "--version", version, "--output", str(output)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return "Z:" + str(output).replace("/", "\\")


def test_the_package_installs_upgrades_and_removes_the_service(tmp_path):
    first = build_package("0.1.0", tmp_path / "first.msi")
    newer = build_package("0.1.1", tmp_path / "newer.msi")
    prefix = Prefix(tmp_path / "prefix")
    folder = prefix.drive_c / "Program Files" / "Vantrel"
    try:
        assert prefix.msiexec("/i", first) == 0
        assert sorted(p.name for p in folder.iterdir()) == ["dnsproxy.exe", "vantrel-agent.exe", "vantrel-ctl.exe"]
        service = prefix.values(SERVICE_KEY)
        # Wine's installer writes the path without quotes (Windows Installer quotes it).
        assert service["ImagePath"][0].replace('"', "") == r"C:\Program Files\Vantrel\vantrel-agent.exe --service"
        assert service["ObjectName"] == ["LocalSystem"]
        assert service["Start"] == ["0x2"] and service["Type"] == ["0x10"]
        assert service["DisplayName"] == ["VANTREL Agent Service"]
        assert service["Description"] == [
            "Monitors and protects your DNS settings to ensure a secure and reliable internet connection."]
        prefix.wait_for_state("RUNNING")

        prefix.stop_service()
        assert prefix.msiexec("/i", newer) == 0
        products = prefix.values(UNINSTALL_KEY)
        versions = [v for name, v in zip(products.get("DisplayName", []), products.get("DisplayVersion", []))
                    if name == "VANTREL Agent"]
        assert versions == ["0.1.1"], products
        prefix.wait_for_state("RUNNING")

        prefix.stop_service()
        assert prefix.msiexec("/x", newer) == 0
        prefix.wait_for_state(None)
        assert not folder.exists() or list(folder.iterdir()) == []
    finally:
        prefix.close()
