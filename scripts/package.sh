#!/usr/bin/env bash
# Builds build/windows/vantrel-agent.msi from the Windows build with wixl.
#
#   scripts/package.sh [--proxy <path to dnsproxy.exe>] [--version X.Y.Z] [--output <msi>]
#
# dnsproxy.exe is a separate vendor's program and is not built here: give its path.
# Without one, a placeholder file takes its place, so the package's layout, service
# registration and upgrade path can be built and tested (CI does this); such a package
# installs a service that cannot switch protection on.
set -euo pipefail
cd "$(dirname "$0")/.."

proxy=""
version="$(sed -n 's/^project(vantrel-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
output="build/windows/vantrel-agent.msi"
while [ $# -gt 0 ]; do
  case "$1" in
    --proxy) proxy="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --output) output="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

if ! command -v wixl >/dev/null; then
  apt-get install -y wixl >/dev/null
fi
for program in vantrel-agent.exe vantrel-ctl.exe; do
  [ -f "build/windows/$program" ] || { echo "build/windows/$program is missing: run scripts/build.sh first" >&2; exit 1; }
done
if [ -z "$proxy" ]; then
  proxy="build/windows/dnsproxy-placeholder.exe"
  printf 'placeholder for the vendor dnsproxy.exe; not a program\n' > "$proxy"
  echo "package.sh: no --proxy given, dnsproxy.exe is a placeholder" >&2
fi

wixl -a x64 -D Version="$version" -D AgentExe=build/windows/vantrel-agent.exe -D ClientExe=build/windows/vantrel-ctl.exe \
  -D ProxyExe="$proxy" -o "$output" packaging/vantrel-agent.wxs
echo "$output"
