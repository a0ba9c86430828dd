"""Console commands of the Windows build, run under Wine: the same cases as the
Linux suite, with real Win32 files, named mutexes, environment and console output."""

from console_cases import *  # noqa: F401,F403
