#!/usr/bin/env bash
# scripts/demo.sh --mqtt without its install and build steps: the bridge's
# demo on this build for 4 seconds, in a scratch directory. Checks that the
# events reach mosquitto_sub and that the command reaches the console.
#   tests/mqtt/demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vzmqttdemo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

"$source_dir/bridges/mqtt/run_demo.sh" "$build_dir" 4 "$scratch" </dev/null |
  tr -d '\r' >"$scratch/demo.log"
cat "$scratch/demo.log"
for text in \
  "mqtt-bridge: connected to the broker at 127.0.0.1:" \
  'mosquitto_sub: vuzozor/demo/heartbeat/0x004 {"source":"heartbeat","kind":"0x004"' \
  '"payload":"beat 1"}' \
  "mosquitto_sub: vuzozor/demo/core/0x004 " \
  "mosquitto_sub: vuzozor/demo/heartbeat/log " \
  "console: event from mqtt_bridge (kind 0x004, class 0x00000100): hello from the broker" \
  "mqtt-bridge: closed: " \
  "demo: the core exited with status 0"; do
  grep -qF -- "$text" "$scratch/demo.log" || {
    echo "mqtt demo_test: missing: $text" >&2
    exit 1
  }
done
