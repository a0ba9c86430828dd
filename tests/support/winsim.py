"""A simulated Windows machine for tests: its directory (VANTREL_SIM_ROOT), machine.json,
the invocation log of the simulated tools (tools/winsim) and a way to run those tools.

    machine = SimMachine(tmp_path / "machine", adapters=[adapter("Ethernet")])
    env = machine.env()                       # PATH with the tools first, VANTREL_SIM_ROOT set
    machine.run("netsh", "interface", "ip", "set", "dns", "Ethernet", "static", "127.0.0.1")
    machine.dns("Ethernet", "ipv4")           # {"source": "static", "servers": ["127.0.0.1"]}
    machine.log()                             # [{"tool": "netsh", "args": [...], "exit": 0}]
"""

import json
import os
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
LINUX_TOOLS = REPO / "build" / "linux" / "winsim"
WINDOWS_TOOLS = REPO / "build" / "windows" / "winsim"
WINE_RUN = REPO / "scripts" / "wine-run.sh"
TOOLS = ("netsh", "powershell", "getmac", "taskkill")


def adapter(name, description=None, **members):
    """An adapter entry; with no other member it is up, dual-stack and on DHCP."""
    entry = {"name": name, "description": description or f"{name} Adapter"}
    entry.update(members)
    return entry


def registry_adapter(name, guid, ipv4=None, ipv6=None, dhcp_ipv4=None, dhcp_ipv6=None, description=None,
                     **members):
    """An adapter with the interface registry view Windows keeps for it: static servers
    (`ipv4` / `ipv6` lists, written as NameServer) or DHCP (None) per family, what DHCP
    handed out, and `ipv6=False` for an adapter without IPv6 (no Tcpip6 key)."""
    entry = adapter(name, description, guid=guid, **members)
    entry["tcpip"] = {"NameServer": ",".join(ipv4 or []), "DhcpNameServer": " ".join(dhcp_ipv4 or [])}
    if ipv6 is not False:
        entry["tcpip6"] = {"NameServer": ",".join(ipv6 or [])}
        entry["dhcp_ipv6_servers"] = list(dhcp_ipv6 or [])
    return entry


def windows_path(path: Path) -> str:
    """The path as a Windows program under Wine sees it (Z: is the Unix root)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class SimMachine:
    def __init__(self, root: Path, adapters=(), **members):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        doc = {
            "computer_name": "DESKTOP-7Q2M4LD",
            "version": {"platform_id": 2, "major": 10, "build": 22631},
            "registry": {"EditionID": "Professional", "InstallDate": 1700000000},
            "product_name": "Windows 10 Pro",
            "adapters": list(adapters),
        }
        doc.update(members)
        self.write(doc)

    @property
    def machine_file(self) -> Path:
        return self.root / "machine.json"

    @property
    def log_file(self) -> Path:
        return self.root / "winsim.log"

    def write(self, doc):
        # The agent reads an adapter's state from "up" (as from the system's adapter
        # list); the simulated tools from "status". Kept in step on every write.
        for entry in doc.get("adapters", []):
            if isinstance(entry, dict) and "status" in entry:
                entry["up"] = entry["status"] == "Up"
        text = json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
        temp = self.machine_file.with_suffix(".json.writing")
        temp.write_text(text, encoding="utf-8")
        os.replace(temp, self.machine_file)

    def read(self):
        return json.loads(self.machine_file.read_text(encoding="utf-8"))

    def update(self, change):
        """Calls change(doc) on the current machine.json and writes the result back."""
        doc = self.read()
        change(doc)
        self.write(doc)

    def adapter(self, name):
        return next(a for a in self.read()["adapters"] if a["name"] == name)

    def dns(self, name, family):
        """The DNS state of one family ("ipv4"/"ipv6") as the tools keep it ({} before any change)."""
        return self.adapter(name).get("dns", {}).get(family, {})

    def log(self):
        if not self.log_file.exists():
            return []
        return [json.loads(line) for line in self.log_file.read_text(encoding="utf-8").splitlines() if line]

    def env(self, base=None, tools_dir=LINUX_TOOLS):
        """An environment for Linux programs: the simulated tools first on PATH."""
        env = dict(os.environ if base is None else base)
        env["VANTREL_SIM_ROOT"] = str(self.root)
        env["PATH"] = f"{tools_dir}{os.pathsep}{env.get('PATH', '')}"
        return env

    def wine_env(self, base=None):
        """An environment for Windows programs under Wine: the root as a Windows path."""
        env = dict(os.environ if base is None else base)
        env["VANTREL_SIM_ROOT"] = windows_path(self.root)
        return env

    def run(self, tool, *args, timeout=30):
        """Runs one Linux tool; stdout and stderr are kept as bytes-exact text (CR LF and all)."""
        done = subprocess.run([tool, *args], env=self.env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
        return _text(done)

    def run_wine(self, tool, *args, timeout=120):
        """Runs the Windows build of one tool under Wine."""
        done = subprocess.run([str(WINE_RUN), str(WINDOWS_TOOLS / f"{tool}.exe"), *args], env=self.wine_env(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return _text(done)


def _text(done):
    done.stdout = done.stdout.decode("utf-8")
    done.stderr = done.stderr.decode("utf-8")
    return done
