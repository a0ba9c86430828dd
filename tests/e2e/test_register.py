import pytest
from register_cases import *  # noqa: F401,F403  (the shared cases, against the Linux binary)
from winsim import SimMachine, adapter


@pytest.fixture
def registration_env():
    def env(agent, tmp_path, ca_file):
        machine = SimMachine(tmp_path / "machine", [adapter("Ethernet")])
        simulated = machine.env(base={})
        return {"VANTREL_SIM_ROOT": simulated["VANTREL_SIM_ROOT"],
                "PATH": simulated["PATH"] + agent.env()["PATH"],
                "VANTREL_CA_FILE": str(ca_file)}
    return env
