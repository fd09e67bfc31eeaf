#!/usr/bin/env bash
# The README's first command without its install and build steps (CI does
# those): examples/run_demo.sh on this build, for 5 seconds, in a scratch
# directory. Checks the start-up lines, the console plugin's summaries of the
# heartbeat events, the echoed packet and the clean stop.
#   tests/sdk/demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vzdemo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

"$source_dir/examples/run_demo.sh" "$build_dir" 5 "$scratch" </dev/null |
  tr -d '\r' >"$scratch/demo.log"
cat "$scratch/demo.log"
for text in \
  "Core: Loaded plugin: console.so" \
  "Core: Loaded plugin: echo.so" \
  "Core: Loaded plugin: heartbeat.so" \
  "successfully started core version" \
  "console: report: 3 plugins loaded (console.so, echo.so, heartbeat.so), 0 failed, supervisor rodere" \
  "console: settings: Trellane" \
  "console: event from heartbeat (kind 0x004, class 0x00000100): beat 1" \
  "echo: answered packet 1 (type 5, 27 bytes): hello, echo" \
  "rodere: block of 27 bytes (length 27 target 0x01100000 type 5)" \
  "stopping core version" \
  "console: closed after " \
  "demo: the core exited with status 0"; do
  grep -qF -- "$text" "$scratch/demo.log" || {
    echo "demo_test: missing: $text" >&2
    exit 1
  }
done
