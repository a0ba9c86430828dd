#!/usr/bin/env bash
# Builds the pipe decoder's libFuzzer target with clang (ASan, UBSan) and runs it for a
# fixed time from the corpus in tests/fuzz/corpus/ipc_message (read-only: new inputs go
# to build/fuzz/corpus). Any crash, sanitizer report or failed round trip fails it.
#
#   scripts/fuzz.sh [seconds]      (default 20)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}

if ! command -v clang++ >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends clang
fi

out="$root/build/fuzz"
mkdir -p "$out/corpus"
# Only the pure parsers and what they use: no Asio, no coroutines.
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root/src" \
  "$root/tests/fuzz/ipc_message_fuzz.cpp" \
  "$root/src/ipc_v2/json_reader.cpp" "$root/src/ipc_v2/codec.cpp" "$root/src/ipc_v2/frame.cpp" \
  "$root/src/ipc_v2/messages.cpp" "$root/src/errors/agent_error.cpp" "$root/src/util/text.cpp" \
  -lfmt -o "$out/ipc_message_fuzz"

"$out/ipc_message_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" "$root/tests/fuzz/corpus/ipc_message"
