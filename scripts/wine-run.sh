#!/usr/bin/env bash
# Runs a Windows x64 program under Wine in the project's throw-away prefix:
#
#   scripts/wine-run.sh path/to/program.exe [args...]
#
# It is the CMAKE_CROSSCOMPILING_EMULATOR of cmake/toolchain-mingw64.cmake, so
# ctest runs the Windows test executables through it.
#
# Prefix: $VANTREL_WINEPREFIX, default <repo>/build/windows/wineprefix. An
#   inherited WINEPREFIX is ignored on purpose, so that a developer's own prefix is
#   never touched. The prefix is made on first use (10-20 s) under a flock, so
#   processes starting at once (ctest -j) make it once; it is made again after a
#   Wine upgrade or an interrupted creation. No Mono/Gecko: nothing is downloaded
#   and no prompt waits. The prefix claims Windows 10 (10.0), which programs see
#   when their manifest declares Windows 10 support, as the agent's does.
#
# Arguments, stdin, stdout, stderr and the exit code are the program's own (the
#   script ends in exec). Exit codes are cut to 8 bits like any Unix status.
#
# Environment: Wine gives the caller's environment to the Windows process
#   (VANTREL_* and the like arrive as they are), with two exceptions:
#   - it drops PATH, HOME, TEMP and TMP, and overwrites ProgramData,
#     ALLUSERSPROFILE, APPDATA, LOCALAPPDATA, USERPROFILE and PUBLIC with the
#     prefix's values. This script brings those back: when the caller sets any of
#     them (any letter case) to a Windows path, the program is started through a
#     small launcher (built once with mingw into the prefix) that sets them before
#     starting it. Values that are not Windows paths (TMP=/tmp) are left out.
#     For PATH use WINEPATH (Wine appends it).
#   - paths must be Windows paths: convert with `winepath -w /some/dir` or write
#     `Z:\some\dir` (Z: is the Unix root / in every prefix).
#
# wineserver: Debian's wrapper starts it with -p0, so it ends with the last Wine
#   process of the prefix (its helper services linger a few seconds but hold no
#   pipe of the caller). If one should ever hang, `WINEPREFIX=... wineserver -k`
#   ends it and `wineserver -w` waits until it is gone.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ $# -lt 1 ]; then
  echo "usage: $0 program.exe [args...]" >&2
  exit 2
fi

export WINEPREFIX="${VANTREL_WINEPREFIX:-$repo_root/build/windows/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64   # wine64 only; wine32 is neither installed nor needed

# --- prefix -------------------------------------------------------------------
ready="$WINEPREFIX/.vantrel-prefix-ready"
wine_inf=/usr/share/wine/wine.inf
# The stamp also names the Windows version the prefix claims, so a prefix made before
# that setting is made again.
wine_stamp="$(stat -c %Y "$wine_inf" 2>/dev/null || echo none) win10"
if [ ! -f "$ready" ] || [ "$(<"$ready")" != "$wine_stamp" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$ready" ] || [ "$(<"$ready")" != "$wine_stamp" ]; then
      rm -rf "$WINEPREFIX"
      log="$WINEPREFIX.init.log"
      # Only on a terminal: the program's own stderr stays untouched.
      if [ -t 2 ]; then echo "wine-run: creating Wine prefix $WINEPREFIX (once)" >&2; fi
      # Windows 10, like every machine the agent supports (Wine's own default is
      # Windows 7), so the version query answers as it does there.
      if ! { wine wineboot --init && wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f &&
             wineserver -w; } >"$log" 2>&1; then
        echo "wine-run: creating the Wine prefix failed, see $log" >&2
        exit 1
      fi
      echo "$wine_stamp" >"$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# --- variables that Wine would drop or overwrite --------------------------------
forward=()
for name in $(compgen -e); do
  case ${name^^} in
    PROGRAMDATA | ALLUSERSPROFILE | TEMP | TMP | APPDATA | LOCALAPPDATA | USERPROFILE | PUBLIC)
      value=${!name}
      if [[ $value =~ ^([A-Za-z]:[\\/]|\\\\) ]]; then
        forward+=("$name")
        export "VANTREL_WINE_SETENV_$name=$value"
      fi
      ;;
  esac
done

if [ ${#forward[@]} -eq 0 ]; then
  exec wine "$@"
fi

launcher="$WINEPREFIX/drive_c/vantrel-envrun-1.exe"
if [ ! -f "$launcher" ]; then
  tmp="$launcher.$$.tmp"
  # Sets the variables named in VANTREL_WINE_SETENV from VANTREL_WINE_SETENV_<NAME>,
  # runs the rest of its own command line with the same standard handles, in a
  # job that dies with it, and returns the program's exit code.
  x86_64-w64-mingw32-gcc-posix -x c - -O2 -s -municode -static -o "$tmp" <<'EOF'
#include <windows.h>
#include <stdio.h>

static void apply_env(void) {
  wchar_t names[4096], key[512], value[32768];
  DWORD n = GetEnvironmentVariableW(L"VANTREL_WINE_SETENV", names, 4096);
  if (n == 0 || n >= 4096) return;
  for (wchar_t *name = names, *end; *name; name = end) {
    for (end = name; *end && *end != L';'; ++end) {}
    if (*end) *end++ = 0;
    if (!*name || _snwprintf(key, 512, L"VANTREL_WINE_SETENV_%ls", name) < 0) continue;
    DWORD len = GetEnvironmentVariableW(key, value, 32768);
    if (len > 0 && len < 32768) SetEnvironmentVariableW(name, value);
    SetEnvironmentVariableW(key, NULL);
  }
  SetEnvironmentVariableW(L"VANTREL_WINE_SETENV", NULL);
}

int wmain(void) {
  wchar_t *cmd = GetCommandLineW();
  /* Skip argv[0] as the Windows CRT parses it, then the blanks after it. */
  if (*cmd == L'"') { ++cmd; while (*cmd && *cmd != L'"') ++cmd; if (*cmd) ++cmd; }
  else { while (*cmd && *cmd != L' ' && *cmd != L'\t') ++cmd; }
  while (*cmd == L' ' || *cmd == L'\t') ++cmd;
  if (!*cmd) return 125;
  apply_env();

  STARTUPINFOW si; PROCESS_INFORMATION pi;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE job = CreateJobObjectW(NULL, NULL);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION li;
    ZeroMemory(&li, sizeof li);
    li.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &li, sizeof li);
  }
  if (!CreateProcessW(NULL, cmd, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi)) {
    fwprintf(stderr, L"wine-run: cannot start %ls (error %lu)\n", cmd, GetLastError());
    return 126;
  }
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
EOF
  mv -f "$tmp" "$launcher"
fi

export VANTREL_WINE_SETENV
VANTREL_WINE_SETENV=$(IFS=';'; echo "${forward[*]}")

# The launcher starts the program by its Windows path: Z: + the absolute Unix path.
program=$1
shift
if [ -e "$program" ]; then
  program=$(realpath -- "$program")
  program="Z:${program//\//\\}"
fi
exec wine "$launcher" "$program" "$@"
