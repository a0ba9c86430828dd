"""Runs the agent's console tool, the Linux binary or the Windows .exe under Wine,
against a throw-away ProgramData and temporary directory."""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

from tool_run import LOG_LINE, log_lines

REPO = Path(__file__).resolve().parents[2]
LINUX_BUILD = REPO / "build" / "linux"
WINDOWS_BUILD = REPO / "build" / "windows"
WINE_RUN = REPO / "scripts" / "wine-run.sh"


def processes_marked(name: str, value: str, program: str):
    """Process ids whose environment holds name=value and whose command line names
    `program`. A test marks what it starts with a value of its own, so it finds (and
    ends) only those: under Wine the Windows program is not a child of the process the
    test started, but it inherits that environment."""
    wanted = f"{name}={value}".encode() + b"\0"
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes()
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue  # gone meanwhile, or not ours to read
        if wanted in b"\0" + environ and program.encode() in cmdline:
            found.append(int(entry.name))
    return found


def is_running(pid: int) -> bool:
    """Whether the process exists and is not a zombie waiting to be collected."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    # The state follows the parenthesised command, which may itself hold blanks.
    return stat[stat.rindex(")") + 2] != "Z"


@dataclass
class Outcome:
    code: int
    stdout: str
    stderr: str

    @property
    def log(self):
        """(level, target, message) of every log line on standard output, where the
        console tool writes them."""
        return [(level, target, message) for _, level, target, message in log_lines(self.stdout)]

    @property
    def results(self):
        """The standard output lines that are not log lines."""
        return [line for line in self.stdout.split("\n")[:-1] if not LOG_LINE.match(line)]

    def messages(self, level=None):
        return [m for (lvl, _t, m) in self.log if level is None or lvl == level]


class Host:
    """One target: how to run a program of it and how it names paths."""

    def __init__(self, kind):
        self.kind = kind

    def exe(self, name):
        if self.kind == "linux":
            return LINUX_BUILD / name
        return WINDOWS_BUILD / f"{name}.exe"

    def native_path(self, path: Path) -> str:
        if self.kind == "linux":
            return str(path)
        return "Z:" + str(path).replace("/", "\\")

    def program_path(self, name) -> str:
        """The path of program `name` as the first word of the command line it is started
        with: the Linux path as given, or under Wine the Windows path that
        scripts/wine-run.sh starts it by (Z: and the real Unix path)."""
        if self.kind == "linux":
            return str(self.exe(name))
        return "Z:" + os.path.realpath(self.exe(name)).replace("/", "\\")

    def command(self, name, *args):
        if self.kind == "linux":
            return [str(self.exe(name)), *args]
        return [str(WINE_RUN), str(self.exe(name)), *args]

    def popen(self, name, *args, env=None, **kwargs):
        return subprocess.Popen(self.command(name, *args), env=env, **kwargs)


class Agent:
    def __init__(self, host: Host, root: Path):
        self.host = host
        self.program_data = root / "ProgramData"
        self.temp = root / "Temp"
        self.program_data.mkdir(parents=True, exist_ok=True)
        self.temp.mkdir(parents=True, exist_ok=True)

    @property
    def data_dir(self) -> Path:
        return self.program_data / "Vantrel"

    @property
    def data_file(self) -> Path:
        return self.data_dir / "device_data.json"

    def env(self, **overrides):
        env = dict(os.environ)
        for name in ("RUST_LOG", "NO_COLOR", "PROGRAMDATA", "TMPDIR", "TMP", "TEMP"):
            env.pop(name, None)
        env["NO_COLOR"] = "1"
        env["PROGRAMDATA"] = self.host.native_path(self.program_data)
        if self.host.kind == "linux":
            env["TMPDIR"] = str(self.temp)
        else:
            env["TMP"] = env["TEMP"] = self.host.native_path(self.temp)
        for name, value in overrides.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def run(self, *args, timeout=120, **env_overrides) -> Outcome:
        done = subprocess.run(
            self.host.command("vantrel-agent", *args),
            env=self.env(**env_overrides),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
        )
        return Outcome(done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8"))

    @property
    def prog(self) -> str:
        """The agent's program path as this harness gives it on the command line."""
        return self.host.program_path("vantrel-agent")
