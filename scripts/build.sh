#!/usr/bin/env bash
# Builds both targets: build/linux/vantrel-agent and build/windows/vantrel-agent.exe,
# with their unit tests and tools. Expects scripts/bootstrap.sh to have run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${VANTREL_JOBS:-2}

echo "== Linux build"
cmake -S "$root" -B "$root/build/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/linux" -j "$jobs"

echo "== Windows dependencies"
"$root/scripts/windows-deps.sh" "$root/build"

echo "== Windows build"
cmake -S "$root" -B "$root/build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DVANTREL_WINDOWS_DEPS="$root/build/windows-deps" >/dev/null
cmake --build "$root/build/windows" -j "$jobs"
