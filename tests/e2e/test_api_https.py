"""The management server client over HTTPS with the Linux build (OpenSSL): the test CA
is trusted only when VANTREL_CA_FILE names it. tests/wine/test_https_wine.py runs the
same against Schannel."""

import os

from agent import LINUX_BUILD
from https_server import HttpsServer, closed_port, make_certificates
from tool_run import run_tool

TOOL = LINUX_BUILD / "vantrel-api-tool"


def check(server_url, ca_file=None):
    env = dict(os.environ)
    env.pop("VANTREL_CA_FILE", None)
    if ca_file is not None:
        env["VANTREL_CA_FILE"] = str(ca_file)
    run = run_tool([TOOL, "check", server_url], env=env, timeout=60)
    return run.result, run.stderr


def test_the_test_ca_is_trusted_only_when_named(tmp_path):
    certs = make_certificates(tmp_path / "certs", crl_url=f"http://127.0.0.1:{closed_port()}/vantrel-test.crl")
    with HttpsServer(certs) as server:
        refused, _ = check(server.url)
        assert "certificate" in refused.get("error", "").lower(), refused
        assert server.requests == []

        answer, log = check(server.url, certs.ca_file)
        assert answer == {"next": 60, "url": "https://doh.example/dns-query"}, log[-3000:]
        assert "Trusting only the certificate authorities in" in log
        assert [r["path"] for r in server.requests] == ["/api/v1/devices/check/"]
