"""The DNS resolver against dnsmasq and a silent server, each in a private network
namespace so that port 53 is the test's own."""

import time

import pytest
from agent import LINUX_BUILD
from netns import Dnsmasq, NetNs, SilentServer
from tool_run import run_tool

TOOL = LINUX_BUILD / "vantrel-resolver-tool"
PROBE = "location.vantrel.internal"


@pytest.fixture
def ns():
    with NetNs() as namespace:
        yield namespace


def resolve(ns, *args, prefix=()):
    return run_tool([*prefix, TOOL, *args], runner=ns.run, timeout=60).result


def test_interface_resolver_reads_txt_strings_as_they_are(ns):
    with Dnsmasq(ns, "127.0.0.2", txt={PROBE: [b"internal", b"\xff\xfe raw", b"two  words"]}) as dns:
        assert resolve(ns, "txt", "127.0.0.2", "--", PROBE) == {
            "records": [["internal", {"hex": "fffe20726177"}, "two  words"]]}
        assert dns.queries() == [PROBE]


def test_a_name_without_txt_data_and_an_unknown_name_are_errors(ns):
    with Dnsmasq(ns, "127.0.0.2", txt={PROBE: []}, address_records={"host.test": "192.0.2.7"}):
        for name in ("host.test", "unknown.test"):
            outcome = resolve(ns, "txt", "127.0.0.2", "--", name)
            assert outcome["error"].startswith("DNS error: ") and name in outcome["error"]


def test_address_lookup(ns):
    with Dnsmasq(ns, "127.0.0.2", address_records={"host.test": "192.0.2.7"}):
        assert resolve(ns, "ip", "127.0.0.2", "host.test") == {"addresses": ["192.0.2.7"]}


def test_silent_server_gives_a_timeout_error(ns):
    with SilentServer(ns, "127.0.0.3"):
        started = time.monotonic()
        outcome = resolve(ns, "txt", "127.0.0.3", "--", PROBE)
        elapsed = time.monotonic() - started
    assert "Timeout" in outcome["error"]
    # Two attempts of 3 s, the second doubled by c-ares: about 9 s.
    assert 5 < elapsed < 30


def test_system_resolver_follows_the_machines_servers_and_search_list(ns, tmp_path):
    """resolv.conf is replaced inside a private mount namespace as well."""
    conf = tmp_path / "resolv.conf"
    conf.write_text("nameserver 127.0.0.2\nsearch corp.example\n")
    own_conf = ("unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', conf)
    with Dnsmasq(ns, "127.0.0.2", txt={PROBE: [b"internal"], "short.corp.example": [b"searched"]}) as dns:
        assert resolve(ns, "txt", "system", "--", PROBE, prefix=own_conf) == {"records": [["internal"]]}
        assert resolve(ns, "txt", "system", "--", "short", prefix=own_conf) == {"records": [["searched"]]}
        assert dns.queries() == [PROBE, "short.corp.example"]
