#!/usr/bin/env bash
# The media plugins against a bare GStreamer pipeline, for 1, 4 and 16
# cameras of the test RTSP camera (one server, shared media):
#   bench/media.sh [BUILD_DIR [SECONDS]]      (default build, 20 s)
# Each case records SECONDS seconds: the core with camera.so and recorder.so
# under rodere, then gst-launch-1.0 with one "rtspsrc ! rtph264depay !
# h264parse ! splitmuxsink" branch per camera. It prints the CPU time per
# camera (user + system, % of one CPU), the frames posted and lost (refused
# at the bus or at the recorder's queue), and the recorder's post-to-write
# latency p50 and p99 (the worst camera's). Posts refused once the stop
# has begun are not counted as lost. Set VZ_MEDIA_BENCH_CAMERAS to
# choose other counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-20}
counts=${VZ_MEDIA_BENCH_CAMERAS:-1 4 16}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vzmediabench.XXXXXX")
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

for port in $(seq 18600 18649); do
  "$build/tests/media/rtsp_test_server" "$port" >"$scratch/server.log" 2>&1 &
  server=$!
  sleep 0.5
  if kill -0 "$server" 2>/dev/null; then break; fi
  server=
done
[ -n "$server" ] || { echo "bench: the RTSP camera did not start" >&2; exit 1; }
url="rtsp://127.0.0.1:$port/cam"

# CPU seconds (user + system) of the command's process tree.
cpu_of() {
  local TIMEFORMAT='%U %S'
  { time "$@" >/dev/null 2>&1 || true; } 2>&1 | awk 'NF == 2 { c = $1 + $2 } END { print c + 0 }'
}

printf '%-8s %12s %12s %10s %8s %10s %10s\n' cameras "core cpu%" "bare cpu%" \
  posted lost "p50 ms" "p99 ms"
for n in $counts; do
  demo=$scratch/core-$n
  mkdir -p "$demo/bin/plugins" "$demo/bin/protected-plugins" "$demo/work"
  cp "$build/vuzozor" "$build/rodere" "$demo/bin/"
  cp "$build/media/camera.so" "$build/media/recorder.so" "$demo/bin/plugins/"
  {
    echo "<Cameras>"
    for i in $(seq 1 "$n"); do echo "  <Camera Name=\"c$i\" Url=\"$url\"/>"; done
    echo "</Cameras>"
  } >"$demo/work/cameras.xml"
  echo '<Recorder SegmentSeconds="10"/>' >"$demo/work/recorder.xml"
  core_cpu=$(cd "$demo/work" && cpu_of script -qefc \
    "../bin/rodere --stop-after $seconds" "$demo/console.log")
  log=$(tr -d '\r' <"$demo/console.log")
  posted=$(grep -o '[0-9]* frames posted' <<<"$log" | awk '{ n += $1 } END { print n + 0 }')
  refused=$(grep -o 'refused: [0-9]* by the gate, [0-9]* by throttling, [0-9]* by the queue.s bound, [0-9]* otherwise' <<<"$log" |
    awk '{ n += $2 + $6 + $9 } END { print n + 0 }')
  queue_lost=$(grep -o '[0-9]* lost at the queue' <<<"$log" | awk '{ n += $1 } END { print n + 0 }')
  p50=$(grep -o 'p50 [0-9.]* ms' <<<"$log" | awk '$2 > m { m = $2 } END { print m + 0 }')
  p99=$(grep -o 'p99 [0-9.]* ms' <<<"$log" | awk '$2 > m { m = $2 } END { print m + 0 }')

  bare=$scratch/bare-$n
  mkdir -p "$bare"
  branches=()
  for i in $(seq 1 "$n"); do
    branches+=(rtspsrc "location=$url" protocols=tcp latency=200 ! rtph264depay !
      h264parse ! splitmuxsink "location=$bare/c$i-%05d.mkv" muxer=matroskamux
      max-size-time=10000000000)
  done
  bare_cpu=$(cpu_of timeout -s INT "$seconds" gst-launch-1.0 -e "${branches[@]}")

  awk -v n="$n" -v s="$seconds" -v core="$core_cpu" -v bare="$bare_cpu" \
    -v posted="$posted" -v lost=$((refused + queue_lost)) -v p50="$p50" -v p99="$p99" \
    'BEGIN { printf "%-8d %12.2f %12.2f %10d %8d %10.2f %10.2f\n", n,
             100 * core / s / n, 100 * bare / s / n, posted, lost, p50, p99 }'
done
