"""The agent's pipe on Windows, under Wine: the Windows build of the real pipe server
(vantrel-ipc-host.exe) and of vantrel-ctl.exe talk over a real named pipe, and the pipe
carries the access rules it was created with (read back with GetSecurityInfo)."""

import json
import os
import subprocess
import threading
import time
import uuid

from agent import WINDOWS_BUILD, WINE_RUN, is_running, processes_marked

SDDL = "D:(A;;0x12019b;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)"


def test_one_exchange_over_the_named_pipe_and_its_access_rules():
    pipe = f"vantrel_wine_{uuid.uuid4().hex[:8]}"
    mark = uuid.uuid4().hex
    env = dict(os.environ, VANTREL_TEST_MARK=mark)
    host = subprocess.Popen([str(WINE_RUN), str(WINDOWS_BUILD / "vantrel-ipc-host.exe"), "--pipe", pipe,
                             "--exit-on-shutdown"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    events, log_lines = [], []
    readers = [threading.Thread(target=lambda: events.extend(json.loads(line) for line in host.stdout), daemon=True),
               threading.Thread(target=lambda: log_lines.extend(host.stderr), daemon=True)]
    for reader in readers:
        reader.start()
    try:
        deadline = time.monotonic() + 120
        while not any("listening" in e for e in events):
            assert host.poll() is None and time.monotonic() < deadline, "".join(log_lines[-20:])
            time.sleep(0.1)
        listening = next(e for e in events if "listening" in e)
        assert listening["listening"] == f"\\\\.\\pipe\\{pipe}"
        assert listening["access"] == SDDL

        def ctl(*args):
            return subprocess.run([str(WINE_RUN), str(WINDOWS_BUILD / "vantrel-ctl.exe"), "--pipe", pipe, *args],
                                  env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

        done = ctl("--json", "status")
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout)["StatusResponse"]["state"] == "Unregistered"
        done = ctl("register", "ABC")
        assert (done.returncode, done.stderr) == (
            1, "Registration failed: Invalid registration code format (INVALID_FORMAT)\n")
        done = ctl("shutdown")
        assert (done.returncode, done.stdout) == (0, "Shutdown initiated\n")
        assert host.wait(timeout=60) == 0
        done = ctl("status")
        assert done.returncode == 3
        assert done.stderr == f"The agent is not running: nothing answers on \\\\.\\pipe\\{pipe}.\n"
    finally:
        if host.poll() is None:
            host.terminate()
            host.wait(timeout=30)
        for pid in processes_marked("VANTREL_TEST_MARK", mark, "vantrel-ipc-host"):
            if is_running(pid):
                os.kill(pid, 9)
