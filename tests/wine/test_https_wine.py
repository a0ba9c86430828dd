"""The Windows build's management server client over HTTPS under Wine: curl with
Schannel, the test CA trusted through VANTREL_CA_FILE, against a Python HTTPS server on
the Linux loopback.

With a CA file curl checks the chain itself through crypt32 (CertGetCertificateChain,
revocation included), which Wine implements. Without one curl leaves the check to
Schannel's automatic validation, which Wine 8 does not do: any certificate passes, so
the system-store case cannot be shown here."""

import json
import os

import pytest
from agent import WINDOWS_BUILD, WINE_RUN
from https_server import HttpsServer, closed_port, make_certificates
from tool_run import run_tool
from winsim import windows_path

TOOL = WINDOWS_BUILD / "vantrel-api-tool.exe"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the Windows build is missing")


def check(server_url, ca_file=None):
    env = dict(os.environ)
    env.pop("VANTREL_CA_FILE", None)
    if ca_file is not None:
        env["VANTREL_CA_FILE"] = windows_path(ca_file)
    run = run_tool([WINE_RUN, TOOL, "check", server_url], env=env, timeout=180)
    return run.result, run.stderr


def test_the_named_ca_decides_and_unreachable_revocation_servers_do_not_fail(tmp_path):
    # The certificate names a revocation list on a closed port: Schannel cannot learn
    # whether it was revoked, like a machine behind a captive portal or a firewall.
    certs = make_certificates(tmp_path / "certs", crl_url=f"http://127.0.0.1:{closed_port()}/vantrel-test.crl")
    other = make_certificates(tmp_path / "other")
    with HttpsServer(certs) as server:
        # curl 7.88's Schannel backend matches the host against DNS names only, not
        # IP addresses, so the server is reached by the certificate's "localhost".
        url = server.url.replace("127.0.0.1", "localhost")
        refused, _ = check(url, other.ca_file)
        assert "error" in refused, refused
        assert server.requests == []

        answer, log = check(url, certs.ca_file)
        assert answer == {"next": 60, "url": "https://doh.example/dns-query"}, log[-3000:]
        assert [r["path"] for r in server.requests] == ["/api/v1/devices/check/"]
        assert json.loads(server.requests[0]["body"])["ident"] == "ident-1"
