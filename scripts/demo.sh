#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example plugins in the core
# under the rodere supervisor on this console until Ctrl-C, or for N seconds:
#   scripts/demo.sh [N]
# With --mqtt, also the MQTT bridge, with a local broker and mosquitto_sub
# showing the events that arrive there:
#   scripts/demo.sh --mqtt [N]
# With --record, the camera and recorder plugins record a test RTSP camera
# for N seconds (default 6), list the segments and play one back:
#   scripts/demo.sh --record [N]
# It builds with scripts/build.sh: on CMAKE_BUILD_PARALLEL_LEVEL jobs when
# that is set, else on every CPU.
set -euo pipefail
cd "$(dirname "$0")/.."

mqtt=
record=
if [ "${1:-}" = "--mqtt" ]; then
  mqtt=1
  shift
elif [ "${1:-}" = "--record" ]; then
  record=1
  shift
fi
scripts/install-deps.sh
scripts/build.sh release
if [ -n "$mqtt" ]; then
  exec bridges/mqtt/run_demo.sh build "$@"
fi
if [ -n "$record" ]; then
  exec media/run_demo.sh build "$@"
fi
exec examples/run_demo.sh build "$@"
