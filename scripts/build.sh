#!/usr/bin/env bash
# Builds both targets: build/linux/vantrel-agent and build/windows/vantrel-agent.exe,
# with their unit tests and tools. Expects scripts/bootstrap.sh to have run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${VANTREL_JOBS:-2}

# A compiler cache, when there is one, shared by every checkout on the machine.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}" CCACHE_NOHASHDIR=1
fi

echo "== Linux build"
cmake -S "$root" -B "$root/build/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_WARNINGS_AS_ERRORS=ON "${launcher[@]}" >/dev/null
cmake --build "$root/build/linux" -j "$jobs"

echo "== Windows dependencies"
"$root/scripts/windows-deps.sh" "$root/build"

echo "== Windows build"
cmake -S "$root" -B "$root/build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DVANTREL_WINDOWS_DEPS="$root/build/windows-deps" -DVANTREL_WARNINGS_AS_ERRORS=ON "${launcher[@]}" >/dev/null
cmake --build "$root/build/windows" -j "$jobs"
