"""The Windows build's DNS resolver under Wine, against dnsmasq on the Linux loopback
of a private network namespace.

Wine's sockets are made by the wineserver, so the prefix is one of this module's own:
its wineserver is started inside the test's namespace by the first Wine program there,
and is waited for before the namespace goes."""

import os
import subprocess

import pytest
from agent import WINDOWS_BUILD, WINE_RUN
from netns import Dnsmasq, NetNs
from tool_run import run_tool

TOOL = WINDOWS_BUILD / "vantrel-resolver-tool.exe"
PROBE = "location.vantrel.internal"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    return tmp_path_factory.mktemp("wine") / "prefix"


@pytest.fixture
def ns(prefix):
    with NetNs() as namespace:
        yield namespace
    subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=str(prefix)), timeout=60)


def resolve(ns, prefix, *args):
    env = dict(os.environ, VANTREL_WINEPREFIX=str(prefix))
    return run_tool([WINE_RUN, TOOL, *args], runner=ns.run, env=env, timeout=180).result


def test_interface_resolver_txt_and_address_lookups_reach_dnsmasq(ns, prefix):
    txt = {PROBE: [b"internal", b"\xff\xfe raw"]}
    with Dnsmasq(ns, "127.0.0.2", txt=txt, address_records={"host.test": "192.0.2.7"}) as dns:
        assert resolve(ns, prefix, "txt", "127.0.0.2", "--", PROBE) == {
            "records": [["internal", {"hex": "fffe20726177"}]]}
        assert resolve(ns, prefix, "ip", "127.0.0.2", "host.test") == {"addresses": ["192.0.2.7"]}
        assert dns.queries()[0] == PROBE
