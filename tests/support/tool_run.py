"""Runs one of the test drivers (vantrel-host-tool, -location-tool, -proxy-tool,
-resolver-tool, -api-tool, -protection-tool), the Linux binary or the Windows .exe under
Wine, and reads what it says: the JSON result, the last line on standard output, and
the agent's log lines on standard error. The agent's log line format is read here for
every harness."""

import json
import re
import subprocess
from datetime import datetime

# time, level (right-aligned in five columns), target and message of one log line.
LOG_LINE = re.compile(r"^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z) +([A-Z]+) (vantrel_agent(?:::\w+)*): (.*)$")


def log_lines(text):
    """(time, level, target, message) of every log line in `text`; the message keeps its
    leading blanks."""
    found = []
    for line in text.splitlines():
        if match := LOG_LINE.match(line):
            when = datetime.strptime(match[1], "%Y-%m-%dT%H:%M:%S.%fZ")
            found.append((when, match[2], match[3], match[4]))
    return found


class ToolRun:
    def __init__(self, done: subprocess.CompletedProcess):
        stdout = done.stdout.decode() if isinstance(done.stdout, bytes) else done.stdout
        stderr = done.stderr.decode(errors="replace") if isinstance(done.stderr, bytes) else done.stderr
        self.code = done.returncode
        self.stderr = stderr
        lines = stdout.strip().splitlines()
        assert lines, f"exit {self.code}, no result: {stderr[-3000:]}"
        self.result = json.loads(lines[-1])
        self.log = log_lines(stderr)

    def messages(self, target=None, level=None):
        """(level, message) of the lines of `target` (every target when None)."""
        return [(lvl, msg) for _, lvl, tgt, msg in self.log
                if (target is None or tgt == target) and (level is None or lvl == level)]

    def lines(self, target=None, level=None):
        """The messages alone."""
        return [msg for _, msg in self.messages(target, level)]

    def logged(self, text):
        """The messages that contain `text`, of any target."""
        return [msg for _, _, _, msg in self.log if text in msg]


def run_tool(argv, runner=subprocess.run, timeout=120, **kwargs) -> ToolRun:
    """Runs `argv` (through `runner`, e.g. a network namespace's run) with standard
    input closed and reads its result."""
    done = runner([str(a) for a in argv], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, **kwargs)
    return ToolRun(done)


# The name the location probe asks for when vantrel-location-tool is not built (the
# tests that need the tool are skipped then; this only lets their modules load).
DEFAULT_PROBE_NAME = "location.vantrel.internal"


def probe_name(location_tool) -> str:
    """The location probe's name in this build, as `location_tool` (vantrel-location-tool)
    reports it."""
    if not location_tool.exists():
        return DEFAULT_PROBE_NAME
    return run_tool([location_tool, "probe-name"], timeout=30).result["probe_name"]
