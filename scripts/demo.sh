#!/usr/bin/env bash
# The demo of what this build can do: the console tool maintaining a device data file
# in a throw-away ProgramData, on Linux and (as the .exe) under Wine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PROGRAMDATA="$work/ProgramData" TMPDIR="$work/Temp"
mkdir -p "$PROGRAMDATA/Vantrel" "$TMPDIR"
agent="$root/build/linux/vantrel-agent"

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@" || true; }

cat >"$PROGRAMDATA/Vantrel/device_data.json" <<'JSON'
{
  "last_state": "Active",
  "ident": "demo-ident",
  "device": "demo-device",
  "dns_server_url": "https://doh.example/dns-query",
  "registration_server_url": "https://manage.example/",
  "original_dns_settings": {
    "Ethernet": { "ipv4_dns": ["192.168.1.1"], "ipv6_dns": [], "is_dhcp": true },
    "Wi-Fi 2": { "ipv4_dns": ["10.0.0.53", "10.0.0.54"], "ipv6_dns": ["fd00::53"], "is_dhcp": false }
  }
}
JSON

step "$agent" --help
step "$agent" --show-saved-dns
step "$agent" --backup-data
backup=$(ls "$TMPDIR"/vantrel-backup_*.json | head -n 1)
step "$agent" --clear-data
step "$agent" --show-saved-dns
step "$agent" --restore-data "$backup"
# The same file read by the Windows build: Wine sees the Unix root as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
step env PROGRAMDATA="$(winpath "$PROGRAMDATA")" TMP="$(winpath "$TMPDIR")" \
  "$root/scripts/wine-run.sh" "$root/build/windows/vantrel-agent.exe" --show-saved-dns
step "$agent" --clear-saved-dns
step cat "$PROGRAMDATA/Vantrel/device_data.json"
echo
