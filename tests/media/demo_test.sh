#!/usr/bin/env bash
# scripts/demo.sh --record without its install and build steps: the media
# demo on this build for 5 seconds, in a scratch directory. Checks that it
# recorded segments and played them back whole.
#   tests/media/demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vzmediademo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

"$source_dir/media/run_demo.sh" "$build_dir" 5 "$scratch" </dev/null |
  tr -d '\r' >"$scratch/demo.log"
cat "$scratch/demo.log"
for text in \
  "camera 'door' (0): receiving video from rtsp://127.0.0.1:" \
  "segment closed: recordings/door/" \
  "codec_name=h264|width=320|height=240|nb_read_frames=" \
  "playback of camera 0 on stream 7 ended after " \
  "demo:   codec_name=h264"; do
  grep -qF -- "$text" "$scratch/demo.log" || {
    echo "media demo_test: missing: $text" >&2
    exit 1
  }
done
# Every recorded frame came back.
recorded=$(grep -o 'nb_read_frames=[0-9]*' "$scratch/demo.log" | head -n -1 |
  awk -F= '{ n += $2 } END { print n + 0 }')
played=$(grep -o 'nb_read_frames=[0-9]*' "$scratch/demo.log" | tail -1 | cut -d= -f2)
[ "$recorded" -eq "$played" ] || {
  echo "media demo_test: recorded $recorded frames, played $played" >&2
  exit 1
}
grep -qF "demo: the core exited with status 0" "$scratch/demo.log"
