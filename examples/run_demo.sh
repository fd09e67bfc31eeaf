#!/usr/bin/env bash
# Runs the example plugins in the core under rodere, from a build tree:
#   examples/run_demo.sh BUILD_DIR [SECONDS [DEMO_DIR]]
# Lays out DEMO_DIR (default BUILD_DIR/demo) the way an installation looks:
# bin/ with vuzozor, rodere and plugins/ holding the examples, and work/, the
# core's working directory. rodere starts the core, sends the echo plugin a
# packet after two seconds and prints the block it answers with. With SECONDS
# rodere stops the core after that many seconds, on a terminal of its own
# (script) if this one has none; without, Ctrl-C stops it.
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=${2:-}
demo=${3:-$build/demo}

rm -rf "$demo/bin" "$demo/work"
mkdir -p "$demo/bin/plugins" "$demo/bin/protected-plugins" "$demo/work"
cp "$build/vuzozor" "$build/rodere" "$demo/bin/"
cp "$build"/examples/*.so "$demo/bin/plugins/"
cd "$demo/work"

# echo.so is plugin number 0x011: a packet for target 0x01100000 reaches it.
rodere=(../bin/rodere --delay 2000 --send "5:0x01100000:hello, echo")
echo "demo: the example plugins under rodere, in $demo"
if [ -n "$seconds" ]; then
  rodere+=(--stop-after "$seconds")
  status=0
  script -qefc "$(printf '%q ' "${rodere[@]}")" /dev/null || status=$?
else
  echo "demo: Ctrl-C stops the core"
  status=0
  "${rodere[@]}" || status=$?
fi
echo "demo: the core exited with status $status; it wrote $(ls | tr '\n' ' ')in $demo/work"
exit "$status"
