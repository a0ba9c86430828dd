"""Runs one of the test drivers (vantrel-host-tool, -location-tool, -proxy-tool,
-resolver-tool) and reads what it says: the JSON result, the last line on standard
output, and the agent's log lines on standard error."""

import json
import re
import subprocess
from datetime import datetime

# time, level (right-aligned in five columns), target and message of one log line.
LOG_LINE = re.compile(r"^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z) +([A-Z]+) (vantrel_agent(?:::\w+)*): (.*)$")


class ToolRun:
    def __init__(self, done: subprocess.CompletedProcess):
        stdout = done.stdout.decode() if isinstance(done.stdout, bytes) else done.stdout
        stderr = done.stderr.decode(errors="replace") if isinstance(done.stderr, bytes) else done.stderr
        self.code = done.returncode
        self.stderr = stderr
        lines = stdout.strip().splitlines()
        assert lines, f"exit {self.code}, no result: {stderr[-3000:]}"
        self.result = json.loads(lines[-1])
        # (time, level, target, message); the message keeps its leading blanks.
        self.log = []
        for line in stderr.splitlines():
            if match := LOG_LINE.match(line):
                when = datetime.strptime(match[1], "%Y-%m-%dT%H:%M:%S.%fZ")
                self.log.append((when, match[2], match[3], match[4]))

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
