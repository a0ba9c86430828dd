import pytest
from agent import WINDOWS_BUILD
from register_cases import *  # noqa: F401,F403  (the shared cases, against the Windows binary under Wine)
from winsim import WINDOWS_TOOLS, SimMachine, adapter, windows_path

pytestmark = pytest.mark.skipif(not (WINDOWS_TOOLS / "getmac.exe").exists(), reason="the Windows build is missing")


@pytest.fixture
def registration_env():
    def env(agent, tmp_path, ca_file):
        machine = SimMachine(tmp_path / "machine", [adapter("Ethernet")])
        # Wine appends WINEPATH to the program's PATH, where the agent finds the tools.
        return {"VANTREL_SIM_ROOT": windows_path(machine.root), "WINEPATH": windows_path(WINDOWS_TOOLS),
                "VANTREL_CA_FILE": windows_path(ca_file)}
    return env
