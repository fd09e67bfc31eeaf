#!/usr/bin/env bash
# The camera, the recorder and a playback, from a build tree:
#   media/run_demo.sh BUILD_DIR [SECONDS [DEMO_DIR]]
# Starts the test RTSP camera (tests/media/rtsp_test_server) on a free
# loopback port, lays out DEMO_DIR (default BUILD_DIR/demo-record) like an
# installation with camera.so and recorder.so, records SECONDS (default 6)
# seconds under rodere in 2-second segments, lists the segments with
# ffprobe's durations and frame counts, then plays the first one on back
# into played.mkv with playback_sink.so and shows ffprobe's summary of it.
# The camera server is stopped on the way out.
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=${2:-6}
demo=${3:-$build/demo-record}

rm -rf "$demo/bin" "$demo/work"
mkdir -p "$demo/bin/plugins" "$demo/bin/protected-plugins" "$demo/work"
cp "$build/vuzozor" "$build/rodere" "$demo/bin/"
cp "$build/media/camera.so" "$build/media/recorder.so" "$demo/bin/plugins/"

server=
cleanup() { [ -z "$server" ] || kill "$server" 2>/dev/null || true; }
trap cleanup EXIT

# A port of the range no ephemeral port comes from; the next one when taken.
for port in $(seq 18554 18599); do
  "$build/tests/media/rtsp_test_server" "$port" >"$demo/rtsp-server.log" 2>&1 &
  server=$!
  sleep 0.5
  if kill -0 "$server" 2>/dev/null; then break; fi
  server=
done
[ -n "$server" ] || { echo "demo: the RTSP camera did not start; see $demo/rtsp-server.log" >&2; exit 1; }
url="rtsp://127.0.0.1:$port/cam"
echo "demo: a test camera at $url"

cat >"$demo/work/cameras.xml" <<XML
<Cameras>
    <Camera Name="door" Url="$url" />
</Cameras>
XML
cat >"$demo/work/recorder.xml" <<XML
<Recorder SegmentSeconds="2">
    <Camera Number="0" Name="door" />
</Recorder>
XML

run() {  # rodere for $1 seconds on a terminal, in work/
  (cd "$demo/work" && script -qefc "../bin/rodere --stop-after $1" /dev/null)
}

echo "demo: recording for $seconds seconds"
status=0
run "$seconds" || status=$?
echo "demo: the core exited with status $status"
[ "$status" -eq 0 ] || exit "$status"

echo "demo: the segments"
first=
for segment in "$demo/work/recordings/door/"*.mkv; do
  [ -e "$segment" ] || { echo "demo: no segments" >&2; exit 1; }
  [ -n "$first" ] || first=$(basename "$segment" .mkv)
  summary=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames:format=duration \
    -of compact=p=0:nk=0 "$segment" | tr '\n' ' ')
  echo "demo:   $(basename "$segment"): $summary"
done

echo "demo: playing the recording back from $first into played.mkv"
rm "$demo/bin/plugins/camera.so"
cp "$build/media/playback_sink.so" "$demo/bin/plugins/"
cat >"$demo/work/playback.xml" <<XML
<Playback Camera="0" FromMs="$first" Stream="7" File="played.mkv" Speed="0" />
XML
run 3 || status=$?
echo "demo: the core exited with status $status"
[ "$status" -eq 0 ] || exit "$status"
echo "demo: ffprobe's summary of played.mkv"
ffprobe -v error -count_frames -show_entries \
  stream=codec_name,profile,width,height,nb_read_frames:format=duration,size \
  -of default=nw=1 "$demo/work/played.mkv" | sed 's/^/demo:   /'
