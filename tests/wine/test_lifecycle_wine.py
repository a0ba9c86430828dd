"""The application's start in the Windows build under Wine: after a run that ended while
protection was on, the start puts back an interface it finds on the stopped proxy.
Wine's own adapter list names the interface; the Windows build of the simulated tools,
beside the executable, keeps its DNS."""

import json
import shutil

import pytest
from agent import WINDOWS_BUILD, WINE_RUN
from tool_run import run_tool
from winsim import TOOLS, WINDOWS_TOOLS, SimMachine, adapter, windows_path

TOOL = WINDOWS_BUILD / "vantrel-protection-tool.exe"
HOST_TOOL = WINDOWS_BUILD / "vantrel-host-tool.exe"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the Windows test tools are not built")


def wine(machine, folder, program, *args, **env):
    environment = machine.wine_env()
    environment.update(env)
    return run_tool([WINE_RUN, folder / program, *args], env=environment, timeout=180)


def test_the_start_restores_an_interface_left_on_the_proxy(tmp_path):
    folder = tmp_path / "bin"
    folder.mkdir()
    for program in (TOOL, HOST_TOOL):
        shutil.copy(program, folder)
    for tool in TOOLS:
        shutil.copy(WINDOWS_TOOLS / f"{tool}.exe", folder)
    machine = SimMachine(tmp_path / "machine")

    listed = wine(machine, folder, HOST_TOOL.name, "network").result
    names = [a["name"] for a in listed if not a["loopback"] and a.get("up", True)]
    if not names:
        pytest.skip("Wine lists no adapter that is up here")
    name = names[0]
    # The interface as the killed run left it: on the proxy, its original saved.
    machine.update(lambda doc: doc["adapters"].append(
        adapter(name, ipv6=False, dns={"ipv4": {"source": "static", "servers": ["127.0.0.1"]}})))
    program_data = tmp_path / "ProgramData"
    (program_data / "Vantrel").mkdir(parents=True)
    (program_data / "Vantrel" / "device_data.json").write_text(json.dumps({
        "last_state": "Active", "ident": "ident-1", "device": "device-1",
        "dns_server_url": "https://doh.example/dns-query", "registration_server_url": "https://manage.vantrel.net/",
        "original_dns_settings": {name: {"ipv4_dns": ["10.1.1.1"], "ipv6_dns": [], "is_dhcp": False}},
    }, indent=2), encoding="utf-8")

    run = wine(machine, folder, TOOL.name, "start", PROGRAMDATA=windows_path(program_data))
    assert run.result["steps"][0]["ok"], run.stderr[-3000:]
    assert run.result["steps"][0]["state"] == "Registered"
    assert run.logged(f"🔄 Interface '{name}' still points at the stopped DNS proxy - restoring its DNS settings")
    assert machine.dns(name, "ipv4") == {"source": "static", "servers": ["10.1.1.1"]}
    stored = json.loads((program_data / "Vantrel" / "device_data.json").read_text(encoding="utf-8"))
    assert not stored.get("original_dns_settings")
